/*
 * Builds htpasswd content for nginx basic authentication and gives nginx's workers read access to
 * it. Passwords are hashed with APR1 MD5-crypt (apr1CryptWithSalt, with apr1RandomSalt supplying
 * fresh salts) and wrapped into "user:hash" lines. planBasicAuthSecret decides, without writing
 * anything, whether a domain's file is rebuilt from a given password, kept because it already
 * holds the user, or regenerated with a random password. nginxWorkerGroup reads the workers' group
 * from an `nginx -T` dump through a small statement tokenizer, and shareBasicAuthDirs uses
 * shareWithGroup to hand that group the state directory and its basicauth subdirectory.
 */
#include "agent/routes/basic_auth.h"

#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <vector>

#include "base/crypto.h"
#include "base/file.h"
#include "base/text.h"
#include "fsutil/atomic_write.h"
#include "fsutil/mkdir.h"

namespace agent {
namespace {

constexpr std::string_view kMagic = "$apr1$";

// Appends chars symbols, taking six bits of value at a time from the low end; value 0 with chars 4
// gives "....".
void encode64(std::string& out, unsigned value, int chars) {
  for (int i = 0; i < chars; ++i) {
    out.push_back(kApr1Alphabet[value & 63]);
    value >>= 6;
  }
}

// Statements of an nginx configuration dump, as token lists with their brace
// depth. Comments, the "nginx: ..." status lines of `nginx -T` and quotes are
// handled; nothing else of nginx's grammar matters here.
struct Statement {
  std::vector<std::string> tokens;
  int depth = 0;
};

std::vector<Statement> statements(std::string_view dump) {
  std::vector<Statement> out;
  Statement cur;
  std::string tok;
  bool inTok = false;
  int depth = 0;
  auto endToken = [&] {
    if (inTok) {
      cur.tokens.push_back(tok);
      tok.clear();
      inTok = false;
    }
  };
  bool lineStart = true;
  for (size_t i = 0; i < dump.size(); ++i) {
    const char c = dump[i];
    // A status line of `nginx -T` is skipped whole; i lands on its newline, so lineStart stays
    // true and a run of such lines is skipped too.
    if (lineStart && dump.substr(i).starts_with("nginx: ")) {
      size_t nl = dump.find('\n', i);
      i = nl == std::string_view::npos ? dump.size() : nl;
      continue;
    }
    lineStart = c == '\n';
    // A quoted string joins the current token without its quotes; a backslash keeps the next byte
    // literally, and an unclosed quote runs to the end of the dump.
    if (c == '"' || c == '\'') {
      inTok = true;
      for (++i; i < dump.size() && dump[i] != c; ++i) {
        if (dump[i] == '\\' && i + 1 < dump.size()) {
          ++i;
        }
        tok.push_back(dump[i]);
      }
      continue;
    }
    // A '#' starts a comment only between tokens, so "a#b" stays one word; stopping before the
    // newline lets the next pass end the token and mark a line start.
    if (c == '#' && !inTok) {
      size_t nl = dump.find('\n', i);
      i = nl == std::string_view::npos ? dump.size() : nl - 1;
      continue;
    }
    // Only ';' yields a statement, tagged with the current depth; '{' or '}' drops the tokens
    // before it, such as a block header, and moves the depth. Tokens after the last ';' are never
    // returned.
    if (c == ';' || c == '{' || c == '}') {
      endToken();
      if (c == ';') {
        cur.depth = depth;
        out.push_back(std::move(cur));
      } else {
        depth += c == '{' ? 1 : -1;
      }
      cur = Statement{};
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      endToken();
      continue;
    }
    tok.push_back(c);
    inTok = true;
  }
  return out;
}

}  // namespace

std::string apr1RandomSalt(size_t n) {
  const std::string bytes = base::randomBytes(n);
  std::string salt;
  salt.reserve(n);
  for (unsigned char b : bytes) {
    salt.push_back(kApr1Alphabet[b & 63]);
  }
  return salt;
}

std::string apr1Crypt(std::string_view password) {
  return apr1CryptWithSalt(password, apr1RandomSalt(8));
}

std::string apr1CryptWithSalt(std::string_view password, std::string_view salt) {
  // A longer salt is cut to 8 bytes, so "abcdefghij" hashes as "abcdefgh"; a shorter one is used
  // as it is.
  salt = salt.substr(0, 8);
  std::string ctx;
  ctx.append(password).append(kMagic).append(salt);
  std::string alt;
  alt.append(password).append(salt).append(password);
  alt = base::md5(alt);
  // Appends the alternate digest once per 16 password bytes, the last piece cut short: a 40-byte
  // password takes 16, 16 and 8 bytes.
  for (size_t left = password.size(); left > 0; left -= std::min<size_t>(left, 16)) {
    ctx.append(alt, 0, std::min<size_t>(left, 16));
  }
  // Walks the password length's bits from the low end, adding NUL for a 1 and the first password
  // byte for a 0; length 6 (binary 110) adds byte, NUL, NUL. An empty password adds nothing, so
  // password[0] is never read.
  for (size_t bits = password.size(); bits > 0; bits >>= 1) {
    ctx.push_back((bits & 1) ? '\0' : password[0]);
  }
  std::string final = base::md5(ctx);
  std::string round;
  // Odd rounds start with the password and end with the last digest, even rounds the reverse; the
  // salt joins unless i is a multiple of 3, the password again unless i is a multiple of 7.
  for (int i = 0; i < 1000; ++i) {
    round.clear();
    round.append(i % 2 ? password : std::string_view(final));
    if (i % 3) {
      round.append(salt);
    }
    if (i % 7) {
      round.append(password);
    }
    round.append(i % 2 ? std::string_view(final) : password);
    final = base::md5(round);
  }
  auto byte = [&](int k) { return static_cast<unsigned>(static_cast<unsigned char>(final[k])); };
  std::string out;
  out.reserve(kMagic.size() + salt.size() + 1 + 22);
  out.append(kMagic).append(salt).append("$");
  // Five digest-byte triples give four symbols each and byte 11 gives two, 22 in all, so an 8-byte
  // salt makes a 37-character hash.
  static constexpr int kTriples[5][3] = {
      {0, 6, 12}, {1, 7, 13}, {2, 8, 14}, {3, 9, 15}, {4, 10, 5}};
  for (const auto& t : kTriples) {
    encode64(out, (byte(t[0]) << 16) | (byte(t[1]) << 8) | byte(t[2]), 4);
  }
  encode64(out, byte(11), 2);
  return out;
}

std::string nginxWorkerGroup(std::string_view nginxDump) {
  for (const Statement& s : statements(nginxDump)) {
    if (s.depth != 0 || s.tokens.empty() || s.tokens[0] != "user") {
      continue;
    }
    // Only a main-level user directive counts. With one argument the user name stands in as the
    // group, with two the second is taken, and any other count is passed over.
    if (s.tokens.size() == 2) {
      return s.tokens[1];
    }
    if (s.tokens.size() == 3) {
      return s.tokens[2];
    }
  }
  // What nginx falls back to without a user directive (nobody:nogroup on
  // Debian's build).
  return "nogroup";
}

std::string basicAuthFilePath(std::string_view stateDir, std::string_view domain) {
  std::string name(domain);
  name += ".htpasswd";
  return base::pathJoin(base::pathJoin(stateDir, "basicauth"), name);
}

base::Result<void> shareWithGroup(const std::string& path, const std::string& group) {
  const std::optional<gid_t> gid = base::lookupGroup(group);
  if (!gid) {
    return {};
  }
  if (::chown(path.c_str(), static_cast<uid_t>(-1), *gid) != 0) {
    return base::fail(base::errnoError("chown", path, errno));
  }
  return {};
}

std::string basicAuthLine(std::string_view user, std::string_view password) {
  std::string line;
  line.append(user).append(":").append(apr1Crypt(password)).append("\n");
  return line;
}

base::Result<PasswordFile> planBasicAuthSecret(std::string_view stateDir, std::string_view domain,
                                               std::string_view user, std::string_view password) {
  PasswordFile out{.path = basicAuthFilePath(stateDir, domain)};
  if (!password.empty()) {
    out.content = basicAuthLine(user, password);
    return out;
  }
  // The file outlives its route; it is kept only for the user it was made
  // for, so another user never inherits a password nobody was shown.
  if (auto content = base::readFile(out.path); content && holdsUser(*content, user)) {
    out.content = std::move(*content);
    return out;
  }
  out.generated = base::randomToken().substr(0, 16);
  out.content = basicAuthLine(user, out.generated);
  return out;
}

base::Result<void> shareBasicAuthDirs(const BasicAuthStore& store) {
  // The directory is derived from a file path with a placeholder domain, so basicAuthFilePath
  // alone defines the layout.
  const std::string dir = base::pathDir(basicAuthFilePath(store.stateDir, "x"));
  if (auto r = fsutil::MkdirAll(dir, 0750); !r) {
    return r;
  }
  // stateDir is shared too because workers must pass through it to reach basicauth; the first
  // failure stops the loop.
  for (const std::string& p : {store.stateDir, dir}) {
    if (auto r = shareWithGroup(p, store.readerGroup); !r) {
      return r;
    }
  }
  return {};
}

bool holdsUser(std::string_view htpasswd, std::string_view user) {
  for (std::string_view line : base::split(htpasswd, '\n')) {
    const size_t colon = line.find(':');
    // Compares the whole text before the first colon, so "alic" does not match an "alice:" line;
    // since colon must be above 0, an empty user never matches.
    if (colon != std::string_view::npos && colon > 0 && line.substr(0, colon) == user) {
      return true;
    }
  }
  return false;
}

}  // namespace agent
