#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

// Per-domain htpasswd files for nginx's basic authentication, hashed with
// Apache's APR1 variant of MD5-crypt.
namespace agent {

// The crypt base-64 alphabet shared by salts and checksums.
inline constexpr std::string_view kApr1Alphabet =
    "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// n characters of kApr1Alphabet drawn from the cryptographic random source.
std::string apr1RandomSalt(size_t n);
// "$apr1$" + 8-character fresh salt + "$" + 22 checksum characters.
std::string apr1Crypt(std::string_view password);
// The same with a given salt, of which at most the first 8 bytes are used.
std::string apr1CryptWithSalt(std::string_view password, std::string_view salt);

// The group that nginx's workers run as, read from the output of a
// successful `nginx -T`: the group of the main-level `user` directive, else
// that directive's user name, else nginx's built-in default "nogroup".
std::string nginxWorkerGroup(std::string_view nginxDump);

// Where password files live and who may read them.
struct BasicAuthStore {
  std::string stateDir;  // the agent state directory (HostPaths::stateDir)
  // Group given to the password file, stateDir and stateDir/basicauth so
  // nginx's unprivileged workers can read the file. Empty, or a name the host
  // does not know: ownership is left as created.
  std::string readerGroup;
};

// stateDir + "/basicauth/" + domain + ".htpasswd".
std::string basicAuthFilePath(std::string_view stateDir, std::string_view domain);

// "user:" + apr1Crypt(password) (a fresh salt every time) + "\n".
std::string basicAuthLine(std::string_view user, std::string_view password);

// What a route write puts in a domain's password file. Nothing is written
// here: the route's change writes it (0640, the reader group), so a change
// that does not take puts the old file back.
struct PasswordFile {
  std::string path{};
  std::string content{};
  std::string generated{};  // the password made for content; "" when given or kept
};

// With a password: a fresh line for user and password. Without one: the
// readable file that holds user is kept as it is, else a 16-character
// hexadecimal password is generated for user (replacing a file of another
// user, which is never inherited by a user nobody showed its password).
base::Result<PasswordFile> planBasicAuthSecret(std::string_view stateDir, std::string_view domain,
                                               std::string_view user, std::string_view password);

// A line of htpasswd text is "user:...". Pure.
bool holdsUser(std::string_view htpasswd, std::string_view user);

// Creates stateDir/basicauth (0750) when missing and gives it and stateDir
// the reader group, so nginx's workers can reach the files in it.
base::Result<void> shareBasicAuthDirs(const BasicAuthStore& store);

// Gives path the group (owner and mode unchanged). An empty or unknown group
// does nothing.
base::Result<void> shareWithGroup(const std::string& path, const std::string& group);

}  // namespace agent
