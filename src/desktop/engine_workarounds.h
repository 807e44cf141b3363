#pragma once

// Every place where the program works around a behaviour of the web engine (WebKitGTK) rather than
// using it as documented. Each rests on measurements of particular engine versions, so each is
// applied only on those (the version running, from webkit_get_major_version() and
// webkit_get_minor_version()); on any other version the engine's own behaviour holds, which is
// correct, only costlier. At each new engine minor version: measure again, then widen `last` where
// the cause is still there, or delete the workaround where it is gone.
//
// No display and no WebKit here, so the gates are tested without either; the code that applies
// each workaround names it where it checks it.

#include <string_view>

namespace velmora::desktop::engine_workaround {

struct EngineVersion {
  unsigned major = 0;
  unsigned minor = 0;

  friend constexpr auto operator<=>(const EngineVersion&, const EngineVersion&) = default;
};

struct Workaround {
  std::string_view name;
  // The engine versions it was measured on, both included.
  EngineVersion first;
  EngineVersion last;
  // Where it lives, what it cures, the engine's report of the cause, and when it goes.
  std::string_view where;
  std::string_view reason;
  std::string_view upstream;
  std::string_view remove_when;
};

// Whether `workaround` is applied on the engine `running`.
constexpr bool applies(const Workaround& workaround, EngineVersion running) {
  return workaround.first <= running && running <= workaround.last;
}

// The text caret at rest after the desktop's gtk-cursor-blink-timeout without input.
inline constexpr Workaround kCaretRest{
    .name = "caret at rest after the blink timeout",
    .first = {2, 50},
    .last = {2, 50},
    .where = "caret_blink_gtk.cc: a blink time too long to come round, set process-wide in "
             "GtkSettings; GDK's event handler replaced to see input; a script in every web view "
             "that places its caret anew",
    .reason = "The engine follows gtk-cursor-blink and gtk-cursor-blink-time but not "
              "gtk-cursor-blink-timeout, so an idle window's caret blinks, repainting it twice a "
              "second, for as long as it stays open; and blinking switched off costs more, a "
              "caret that asks for a new frame on every frame (about 3 % of a core, measured on "
              "2.50).",
    .upstream =
        "none found; the engine reads the two settings in "
        "RenderThemeAdwaita::caretBlinkInterval (https://github.com/WebKit/WebKit/pull/12737 "
        "gave blinking switched off its current form)",
    .remove_when = "the engine stops the caret after gtk-cursor-blink-timeout itself, or draws a "
                   "caret that does not blink without asking for frames",
};

// velmoraReleaseMemory() collects before it returns, through a symbol the engine exports for
// debugging, rather than asking for a collection soon.
inline constexpr Workaround kSynchronousCollection{
    .name = "synchronous garbage collection",
    .first = {2, 50},
    .last = {2, 50},
    .where = "web_extension/release_memory.cc: JSSynchronousGarbageCollectForDebugging looked up "
             "with dlsym in place of JSGarbageCollect",
    .reason = "JSGarbageCollect only asks for a collection when the page next allocates, which an "
              "idle page never does: after a long scroll the page kept the memory of every card "
              "it drew for as long as it stayed idle.",
    .upstream = "none: the public call schedules by design; the symbol is not public interface "
                "and may go or change in any version",
    .remove_when = "the engine collects an idle page's garbage by itself, or offers a public "
                   "call that collects at once",
};

// WEBKIT_DISABLE_COMPOSITING_MODE=1 unless the user set the variable.
inline constexpr Workaround kNoCompositing{
    .name = "accelerated compositing off",
    .first = {2, 50},
    .last = {2, 50},
    .where = "web_context.cc: apply_webkit_environment_defaults",
    .reason = "With accelerated compositing each web view keeps GPU buffers and a compositing "
              "thread: much more memory for four small pages, and a blank window where the GPU "
              "driver does not work; painting in software is plenty for them.",
    .upstream = "none: a supported setting (https://bugs.webkit.org/show_bug.cgi?id=244835 keeps "
                "it for memory use)",
    .remove_when = "compositing costs these pages no more memory than painting in software",
};

// The web process's allocator looks for free memory to give back every 5 s instead of every
// 100 ms.
inline constexpr Workaround kScavengerPeriod{
    .name = "allocator's return of free memory every 5 s",
    .first = {2, 50},
    .last = {2, 50},
    .where = "web_extension/scavenger_period.cc: pas_scavenger_period_in_milliseconds, looked up "
             "with dlsym, set to 5000 when the extension loads",
    .reason = "While pages are freed, as a page drawing a live message a second frees them all "
              "day, the engine's allocator (libpas) returns free pages every 100 ms: each pass "
              "stops the allocators of every thread and gives the pages back with madvise, whose "
              "TLB shootdown interrupts every CPU the process ran on, and the next message faults "
              "them in again. Measured on 2.50, one live message a second: 3.5 ms of a core a "
              "message on the allocator's thread alone, about 7 ms in all (10 %). Every 5 s, the "
              "same memory is given back once the page rests, at most 5 s later.",
    .upstream = "none: the period is a libpas global the library exports for tuning, not public "
                "interface, and may go or change in any version",
    .remove_when = "the engine's allocator holds back by itself while the same pages are freed "
                   "and used again steadily",
};

}  // namespace velmora::desktop::engine_workaround
