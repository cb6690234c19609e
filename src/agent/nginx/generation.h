#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace agent::nginx {

// How a change knows that the running master loaded its files, and not a
// configuration someone else's reload (systemctl reload, a certificate
// hook) made it start: the generation server, a managed server in the
// managed directory on a loopback port, answers one value at
// kGenerationPath. Each change writes a fresh value into its file before
// nginx tests or loads anything; only a master that runs that file can
// answer the value, and a master that refused it goes on answering the one
// before. Nothing outside the host can reach it, and it holds no secret.
inline constexpr const char* kGenerationFileName = "zentropagent-generation.conf";
inline constexpr std::string_view kGenerationPath = "/zentrop-agent/generation";
// Where the server's port is looked for: the first port of this range that
// nothing listens on when the file is first written (below the kernel's
// ephemeral ports, which outgoing connections borrow).
inline constexpr int kGenerationPortFirst = 17610;
inline constexpr int kGenerationPorts = 90;

// The generation server's file. Pure.
std::string renderGenerationServer(int port, std::string_view value);

// What one of those files says; nullopt for any other text. Pure.
struct GenerationFile {
  int port = 0;
  std::string value;
};
std::optional<GenerationFile> parseGenerationServer(std::string_view text);

// A fresh value: 16 hexadecimal digits from the random source.
std::string newGenerationValue();

// What the generation server on 127.0.0.1:port answers now; nullopt when
// nothing answers there within timeout, or not with 200.
std::optional<std::string> fetchGeneration(int port, std::chrono::milliseconds timeout);

// The first port of the range that nothing on the host listens on now; 0
// when every one is taken.
int pickGenerationPort();

}  // namespace agent::nginx
