#pragma once

#include <cstddef>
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
// - XML-escaped: character data ("&amp;" "&lt;" "&gt;") and attribute
//   values (also "&quot;" "&apos;", or "&#34;" "&#39;");
// - percent-encoded, the secret and each of its JSON- and XML-escaped
//   forms: every byte outside the unreserved set as "%XX", in either hex
//   case, a space also as "+", and "/" also kept (a URL path's encoding);
//   as a browser's encoders write it ("!*'()" kept, and for a whole URL
//   also the reserved ";,/?:@&=+$#");
// - percent-encoded twice, the secret's encodings above encoded again by
//   the same rule ("%2A" as "%252A").
// Each text once, the secret first; an empty secret gives only itself.
[[nodiscard]] std::vector<std::string> echoed_forms(std::string_view secret);

// Base64 texts shorter than this are not looked for: they would match
// unrelated base64 text (a page token, a binary value) by chance.
inline constexpr std::size_t kMinimumBase64Form = 8;

// The base64 texts that show `text`, in the standard and the URL-safe
// alphabet: its whole encoding (padded), and, for each of the three places
// it can start at inside a 3-byte group of a longer encoded text, the
// characters every such encoding shares (those whose six bits all come
// from `text`; the characters at either end also hold bits of the
// neighbouring bytes and differ from text to text). Each at least
// kMinimumBase64Form characters long, each once.
[[nodiscard]] std::vector<std::string> base64_forms(std::string_view text);

// Every text a redaction pass looks for to hide `secret`: its echoed forms,
// then the base64 forms of the secret and of its JSON-escaped forms (the
// base64 of a JSON request holds the secret as the request's writer escaped
// it). Each text once, the secret first; an empty secret gives only itself.
// One rule for every pass: the scrubbing of what a call sent and the
// redaction of a request run's secret inputs.
[[nodiscard]] std::vector<std::string> redaction_forms(std::string_view secret);

}  // namespace platform::base
