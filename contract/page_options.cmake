# Writes the native side's copy of the contract's option lists (themes, sound choices, retention
# days) as a header of constants, so that the normalisers and the pages read one list. Runs at
# configure time; an edit of the contract configures again.

# Two constants of C++ source for the option list under `key`: the array `list_name` of its
# choices and `default_name`, its default; each value of type `type`, written between `quote`s.
function(velmora_option_constants out json key list_name default_name type quote)
  string(JSON count LENGTH "${json}" ${key} choices)
  math(EXPR last "${count} - 1")
  set(items "")
  foreach(i RANGE ${last})
    string(JSON item GET "${json}" ${key} choices ${i})
    list(APPEND items "${quote}${item}${quote}")
  endforeach()
  list(JOIN items ", " joined)
  string(JSON fallback GET "${json}" ${key} default)
  set(${out} "inline constexpr std::array<${type}, ${count}> ${list_name} = {${joined}};
inline constexpr ${type} ${default_name} = ${quote}${fallback}${quote};
" PARENT_SCOPE)
endfunction()

function(velmora_write_page_options contract header)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${contract})
  file(READ ${contract} json)
  velmora_option_constants(themes "${json}" themes kThemes kDefaultTheme std::string_view "\"")
  velmora_option_constants(sounds "${json}" soundChoices kSoundChoices kDefaultSoundChoice
                           std::string_view "\"")
  velmora_option_constants(days "${json}" retentionDays kRetentionDays kDefaultRetentionDays
                           std::int64_t "")
  # Written only when the text changes, so that an unrelated edit of the contract rebuilds nothing.
  file(CONFIGURE OUTPUT ${header} @ONLY CONTENT "#pragma once

// Written by the build from contract/page_contract.json: the fixed option lists that the pages
// offer and the native side accepts. Edit the contract, not this file.

#include <array>
#include <cstdint>
#include <string_view>

namespace velmora::page_options {

${themes}${sounds}${days}
}  // namespace velmora::page_options
")
endfunction()
