// Private-key material in a file offered as a CA bundle, in whatever form it
// takes there: armour of any key kind, or base64 text that decodes to a key.
#pragma once

#include <string_view>

namespace corvabel::dsql::transport::key_material {

// Whether `der` begins with a private key: PKCS#8 (plain or encrypted),
// PKCS#1 RSA, SEC1 EC, DSA, a PKCS#12 store, or an OpenSSH key. Judged by
// structure alone, so that no input makes the check costly.
[[nodiscard]] bool is_private_key_der(std::string_view der);

// Whether `text` holds a private key outside any PEM section OpenSSL reads:
// an armour line of a key kind (PEM, OpenSSH, SSH2, PGP, PuTTY, also
// misspelt), or base64 that decodes to a key, whether as a block of lines
// (a key's body without its armour) or as one word among others. Costs time
// linear in the text.
[[nodiscard]] bool holds_private_key(std::string_view text);

}  // namespace corvabel::dsql::transport::key_material
