// The channel, history, library and live-stream commands.

#include "app/commands/commands.h"

namespace velmora {

void register_feed_commands(std::vector<CommandSpec>& /*table*/) {}

}  // namespace velmora
