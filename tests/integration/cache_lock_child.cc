// Another program holding the message cache's lock, as the sqlite3 shell does inside a
// transaction: opens the file, runs the statements given, writes "held" on its standard output
// and keeps its connection (and with it the lock) until its standard input closes.
// Usage: cache_lock_child FILE SQL

#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FILE SQL\n", argv[0]);
    return 2;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "cannot open %s: %s\n", argv[1], sqlite3_errmsg(db));
    return 1;
  }
  // The program may be writing just then (a sign-in's purge, a page stored): wait for that, as
  // a person at the sqlite3 shell would try again, rather than fail the test's set-up.
  sqlite3_busy_timeout(db, 10000);
  char* error = nullptr;
  if (sqlite3_exec(db, argv[2], nullptr, nullptr, &error) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", argv[2], error != nullptr ? error : "failed");
    return 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  sqlite3_close(db);
  return 0;
}
