/*
 * Tests a picture stream that WebKit reads asynchronously into an 8-byte buffer, with each read
 * finished on the default main context. The stream is fed later through picture_stream_supply or
 * picture_stream_fail. Each test starts reads with start_read, drives the context with run_until,
 * and counts calls of the cancel callback given to picture_stream_new.
 */
#include "desktop/picture_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace velmora::desktop {
namespace {

using namespace std::chrono_literals;

// One read of the stream, as WebKit makes it: its result once the main context has run it.
struct Read {
  // Set only when the finish call returns a non-negative count, so an empty optional marks a
  // failed or cancelled read.
  std::optional<gssize> bytes;
  std::string error;
  // Eight bytes, so a ten-byte picture takes two reads to drain.
  std::array<char, 8> buffer{};
  bool done = false;
};

void start_read(GInputStream* stream, Read& read, GCancellable* cancellable) {
  // The Read is passed by address, so it must outlive the read until the callback sets `done`.
  g_input_stream_read_async(
      stream, read.buffer.data(), read.buffer.size(), G_PRIORITY_DEFAULT, cancellable,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto& r = *static_cast<Read*>(data);
        GError* error = nullptr;
        const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
        if (n >= 0) r.bytes = n;
        if (error != nullptr) r.error = error->message;
        g_clear_error(&error);
        r.done = true;
      },
      &read);
}

// Runs the main context until `done` or a second passed.
bool run_until(const bool& done) {
  // FALSE makes each iteration return at once, so this loop polls until `done` is set or the
  // second runs out.
  const auto end = std::chrono::steady_clock::now() + 1s;
  while (!done && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE);
  return done;
}

TEST(PictureStream, AReadWaitsForThePictureThenGetsItAndItsEnd) {
  int cancelled = 0;
  GInputStream* stream = picture_stream_new([&] { ++cancelled; });
  Read first;
  start_read(stream, first, nullptr);
  // With no picture supplied yet, the read must stay pending for the whole second.
  EXPECT_FALSE(run_until(first.done));
  GBytes* bytes = g_bytes_new("0123456789", 10);
  picture_stream_supply(stream, bytes);
  // The test drops its own reference before any read finishes, so the reads rely on what the
  // stream keeps.
  g_bytes_unref(bytes);
  ASSERT_TRUE(run_until(first.done));
  // The 10 bytes fill the 8-byte buffer first: 8 now, 2 on the next read, then 0 for the end.
  EXPECT_EQ(first.bytes, 8);
  EXPECT_EQ(std::string(first.buffer.data(), 8), "01234567");
  Read rest;
  start_read(stream, rest, nullptr);
  ASSERT_TRUE(run_until(rest.done));
  EXPECT_EQ(rest.bytes, 2);
  Read end;
  start_read(stream, end, nullptr);
  ASSERT_TRUE(run_until(end.done));
  EXPECT_EQ(end.bytes, 0);
  g_object_unref(stream);
  // No read was cancelled, so the callback must not have run.
  EXPECT_EQ(cancelled, 0);
}

TEST(PictureStream, AFailedPictureFailsTheRead) {
  GInputStream* stream = picture_stream_new([] {});
  Read read;
  start_read(stream, read, nullptr);
  picture_stream_fail(stream, "the picture declares 16000 x 16000 pixels");
  ASSERT_TRUE(run_until(read.done));
  // A failed read returns a negative count, which leaves bytes empty and carries the message given
  // to picture_stream_fail.
  EXPECT_FALSE(read.bytes);
  EXPECT_EQ(read.error, "the picture declares 16000 x 16000 pixels");
  g_object_unref(stream);
}

TEST(PictureStream, ACancelledReadEndsAtOnceAndSaysSoOnce) {
  int cancelled = 0;
  GInputStream* stream = picture_stream_new([&] { ++cancelled; });
  GCancellable* cancellable = g_cancellable_new();
  Read read;
  start_read(stream, read, cancellable);
  g_cancellable_cancel(cancellable);
  ASSERT_TRUE(run_until(read.done));
  EXPECT_FALSE(read.bytes);
  // Cancelling a pending read calls the callback exactly once.
  EXPECT_EQ(cancelled, 1);
  // What comes afterwards goes nowhere.
  GBytes* bytes = g_bytes_new("late", 4);
  picture_stream_supply(stream, bytes);
  g_bytes_unref(bytes);
  EXPECT_EQ(cancelled, 1);
  g_object_unref(cancellable);
  g_object_unref(stream);

  // Cancelled after the picture came: nothing to tell.
  GInputStream* served = picture_stream_new([&] { ++cancelled; });
  GBytes* picture = g_bytes_new("p", 1);
  picture_stream_supply(served, picture);
  g_bytes_unref(picture);
  GCancellable* late = g_cancellable_new();
  Read whole;
  start_read(served, whole, late);
  ASSERT_TRUE(run_until(whole.done));
  // Cancelling after the read has finished must not call the callback, so the count stays at 1
  // from the first part.
  g_cancellable_cancel(late);
  EXPECT_EQ(whole.bytes, 1);
  EXPECT_EQ(cancelled, 1);
  g_object_unref(late);
  g_object_unref(served);
}

}  // namespace
}  // namespace velmora::desktop
