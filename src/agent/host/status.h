#pragma once

#include <string>
#include <string_view>
#include <vector>

// The host readings behind the status report. None of them fails: a failure
// reads as false or as empty text.
#include "base/runner.h"

namespace agent {

// Something accepts TCP connections on 127.0.0.1:port (300 ms to connect).
bool portListening(int port);

// The program's output (standard output and error together) whatever its exit
// status; empty when it cannot be started.
std::string execCommandOutput(base::Runner& runner, const std::string& name,
                              const std::vector<std::string>& args);

// The whole output of `binary --version`; empty when the run fails.
std::string frpsVersion(base::Runner& runner, const std::string& binary);

// The frps dashboard address from its configuration file, "http://addr:port",
// with 0.0.0.0 and :: read as 127.0.0.1; empty when unreadable or not set.
std::string dashboardAddr(const std::string& configPath);
// The same from the configuration text (webServer.addr and webServer.port
// lines, later lines winning; no TOML parser).
std::string dashboardAddrFromConfig(std::string_view content);

// The last lines of the unit's journal, newest first, each through
// formatJournalLine; empty when lines <= 0, the run fails or prints nothing.
std::string journalTailDesc(base::Runner& runner, const std::string& unit, int lines);
// journalctl's short-iso output (oldest first) reversed and reformatted.
std::string formatJournalTail(std::string_view output);

// "2025-03-14T09:30:15+0800 vps frps[812]: msg" → "2025-03-14 09:30:15 frps[812]: msg";
// a line of any other shape is returned unchanged.
std::string formatJournalLine(std::string_view line);

}  // namespace agent
