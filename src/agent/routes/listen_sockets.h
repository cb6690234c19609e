#pragma once

#include <string>
#include <string_view>
#include <vector>

// Where nginx serves a server name: the listen sockets of the server blocks
// that name it. nginx chooses among the server blocks of one address and
// port by name, so two blocks of one name clash only where they share a
// socket; on different sockets nginx serves both.
namespace agent {

// The socket a `listen` directive's first argument names, in one form for
// comparison: "0.0.0.0:80" for "80", "*:80" and "*"; "127.0.0.1:8080";
// "[::1]:443" (the address in its shortest form); an address without a port
// takes 80; "localhost" is 127.0.0.1; "unix:PATH" as written; another host
// name lower-cased. Pure.
std::string listenSocket(std::string_view arg);

// One `server { }` block of a configuration file: its listen sockets
// (listenSocket of each `listen`; "0.0.0.0:80", nginx's default, when it has
// none) and its server names, lower-cased, as written.
struct ServerBlock {
  std::vector<std::string> sockets;
  std::vector<std::string> names;
};

// The server blocks of one file's text, in order, wherever they stand (a
// `server` directive inside `upstream` has no block and is none). Pure.
std::vector<ServerBlock> serverBlocks(std::string_view text);

// The sockets on which the server blocks of text named name (without regard
// to case) listen, sorted and distinct. Pure.
std::vector<std::string> socketsServing(std::string_view text, std::string_view name);

}  // namespace agent
