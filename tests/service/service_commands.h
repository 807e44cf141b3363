#pragma once

// Commands a test gives the standalone test service on its standard input, one a line, so that
// a live event arrives at a moment of the test's choosing:
//   publish                  the next sample live message
//   publish {JSON}           a new message with these members: title, body, channel_id (integer
//                            or null), level, link, cover, images, created_at; members left out
//                            take the sample message's values
//   update ID {JSON}         changes message ID (the members of an "update" event) and sends it
//   recall ID                recalls message ID
// Each answers one line: "ok published ID", "ok updated ID", "ok recalled ID", or "error "
// and the reason.

#include <cstddef>
#include <string>
#include <string_view>

#include "service/test_service.h"

namespace velmora::testing {

// Runs one command line. `samples` counts the sample messages published so far and grows with
// each plain "publish".
std::string run_service_command(TestService& service, std::string_view line, std::size_t& samples);

}  // namespace velmora::testing
