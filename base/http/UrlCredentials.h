#pragma once

// Passwords written into http(s) URLs ("https://user:pass@host/...") stay out
// of everything the program shows or writes: the text that carries them (a
// command-line argument, a line of a name list) is rewritten with "***" in
// place of each password, and the real one is kept here, where a remote
// file finds it again by scheme, user, host and port. Paths derived from
// such a URL (an index beside it) then find it as well. Thread-safe.

#include <string>

struct HTTPRequest;

// Every http:// or https:// URL in text with its password replaced by
// "***" (and remembered); text without one comes back unchanged. A
// password that is itself "***" is left as it is.
std::string hideUrlPasswords(const std::string& text);

// For a request whose password is the "***" of hideUrlPasswords: puts the
// remembered password back. Other requests are not changed.
void restoreUrlPassword(HTTPRequest& request);
