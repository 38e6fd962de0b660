// SASLprep (RFC 4013) of a SCRAM password, as the server applies it when it
// stores the password: a password that cannot be prepared is used as given.
#pragma once

#include <string>
#include <string_view>

namespace sqlwire::detail {

std::string saslprep_or_raw(std::string_view password);

}  // namespace sqlwire::detail
