# Installs the pages' packages with `npm ci` when node_modules is missing or older than the lock
# file, and then touches STAMP so that the page build runs again. Run with cmake -P and
#   -DPAGES_DIR=<pages folder> -DNPM=<npm> -DSTAMP=<stamp file>
set(lock "${PAGES_DIR}/package-lock.json")
set(installed "${PAGES_DIR}/node_modules/.package-lock.json")

set(need_install FALSE)
if(NOT EXISTS "${installed}" OR "${lock}" IS_NEWER_THAN "${installed}")
  set(need_install TRUE)
endif()

if(need_install)
  message(STATUS "pages: npm ci")
  execute_process(
    COMMAND "${NPM}" ci --no-audit --no-fund
    WORKING_DIRECTORY "${PAGES_DIR}"
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "pages: npm ci failed (${result})")
  endif()
endif()

if(need_install OR NOT EXISTS "${STAMP}")
  file(TOUCH "${STAMP}")
endif()
