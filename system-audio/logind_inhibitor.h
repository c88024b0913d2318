#pragma once

#include <memory>
#include <string>

namespace pavrel::system_audio {

// Asks logind, over the system bus, to keep the machine from idling or sleeping for as long as
// the returned token lives. Best effort and asynchronous: without a bus or logind nothing
// happens and nothing is reported, and start-up never waits for the answer.
std::shared_ptr<void> beginLogindInhibitor(const std::string& who, const std::string& why);

}  // namespace pavrel::system_audio
