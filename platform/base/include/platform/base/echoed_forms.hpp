#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::base {

// The texts a secret turns into when a peer echoes a request back inside
// its reply (a proxy or an emulator quoting what it was sent), so that a
// redaction pass looking for the secret finds every one of them:
// - the secret itself;
// - JSON-escaped, as a JSON string holds it: `"` `\` and control
//   characters escaped; also with "/" as "\/", and with every non-ASCII
//   character as "\u" escapes (what an ASCII-only writer sends);
// - percent-encoded: every byte outside the unreserved set as "%XX", in
//   either hex case, a space also as "+";
// - XML-escaped: character data ("&amp;" "&lt;" "&gt;") and attribute
//   values (also "&quot;" "&apos;", or "&#34;" "&#39;").
// Each text once, the secret first; an empty secret gives only itself.
[[nodiscard]] std::vector<std::string> echoed_forms(std::string_view secret);

}  // namespace platform::base
