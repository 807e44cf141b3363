// libFuzzer target for the strict JSON reader and the records read through it.
//
// Every reader must survive any bytes. Beyond that, three properties are checked:
// - whatever a strict reader accepts is a well-formed JSON text (nlohmann::json agrees);
// - a record that reads writes back to text that reads to an equal record;
// - writing is stable: the rewritten text is byte for byte the first written text.
// Built and run by scripts/fuzz.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json/record.h"
#include "core/records/account.h"
#include "core/records/audio.h"
#include "core/records/decode.h"
#include "core/records/message.h"
#include "core/settings/settings.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "strict_reader_fuzz: %s\n%.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

// nlohmann::json refuses a number whose double overflows (1e999); JSON's grammar allows it and
// the strict reader skips it in unknown members, so only a syntax error counts here.
void expect_well_formed(std::string_view text, const char* reader) {
  try {
    (void)nlohmann::json::parse(text);
  } catch (const nlohmann::json::out_of_range&) {
  } catch (const nlohmann::json::exception& e) {
    fail(reader, std::string("accepted a text that is not JSON: ") + e.what());
  }
}

// Compact write, read back, compare; then the same through the pretty writer.
template <velmora::json::Record R>
void check_record_round_trip(const R& record, const char* name) {
  const std::string text = velmora::json::to_json(record);
  const auto again = velmora::json::read_document<R>(text);
  if (!again) fail(name, "compact text written for a record does not read back");
  if (!(*again == record)) fail(name, "compact round trip changed the record");
  if (velmora::json::to_json(*again) != text) fail(name, "compact writing is not stable");

  std::string pretty;
  velmora::json::write_record_pretty(pretty, record, 0);
  const auto from_pretty = velmora::json::read_document<R>(pretty);
  if (!from_pretty || !(*from_pretty == record)) fail(name, "pretty round trip changed the record");
}

template <velmora::json::Record R>
void fuzz_document(std::string_view text, const char* name) {
  const auto record = velmora::json::read_document<R>(text);
  if (!record) return;
  expect_well_formed(text, name);
  check_record_round_trip(*record, name);
}

void fuzz_message_list(std::string_view text) {
  const auto list = velmora::read_message_list(text);
  if (!list) {
    if (list.error() != velmora::kDecodeErrorText) fail("read_message_list", list.error());
    return;
  }
  expect_well_formed(text, "read_message_list");
  const std::string written = velmora::write_message(*list);
  const auto again = velmora::read_message_list(written);
  if (!again) fail("read_message_list", "written message list does not read back");
  if (*again != *list) fail("read_message_list", "message round trip changed the list");
  if (velmora::write_message(*again) != written) fail("write_message", "writing is not stable");

  // A live event carries one message as a parsed value; it must read like the listed one.
  expect_well_formed(written, "write_message");
  const auto parsed = nlohmann::json::parse(written);
  for (std::size_t i = 0; i < list->size(); ++i) {
    const auto one = velmora::read_message_value(parsed[i]);
    if (!one || !(*one == (*list)[i])) fail("read_message_value", "disagrees with the list reader");
  }
}

void fuzz_channel_list(std::string_view text) {
  const auto list = velmora::read_channel_list(text);
  if (!list) return;
  expect_well_formed(text, "read_channel_list");
  const std::string written = velmora::write_channels(*list);
  const auto again = velmora::read_channel_list(written);
  if (!again || *again != *list) fail("read_channel_list", "channel round trip changed the list");
}

void fuzz_stored_audio(std::string_view text) {
  const auto audio = velmora::read_stored_audio(text);
  if (!audio) return;
  expect_well_formed(text, "read_stored_audio");
  std::string written;
  velmora::write_audio(*audio, written);
  const auto again = velmora::read_stored_audio(written);
  if (!again || !(*again == *audio)) fail("read_stored_audio", "audio round trip changed it");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzz_message_list(text);
  fuzz_channel_list(text);
  fuzz_stored_audio(text);
  fuzz_document<velmora::Settings>(text, "Settings");
  fuzz_document<velmora::UserProfile>(text, "UserProfile");
  fuzz_document<velmora::WxStatus>(text, "WxStatus");
  fuzz_document<velmora::LibraryIds>(text, "LibraryIds");
  return 0;
}
