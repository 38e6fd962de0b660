// Everything a user of the PostgreSQL wire client needs: start-up, the
// client handle and its streams, the driver, rows, statements and errors.
#pragma once

#include "sqlwire/client.hpp"
#include "sqlwire/config.hpp"
#include "sqlwire/connect_raw.hpp"
#include "sqlwire/connection.hpp"
#include "sqlwire/copy_out.hpp"
#include "sqlwire/error.hpp"
#include "sqlwire/prepare.hpp"
#include "sqlwire/query.hpp"
#include "sqlwire/row.hpp"
#include "sqlwire/simple_query.hpp"
#include "sqlwire/statement.hpp"
#include "sqlwire/stream.hpp"
#include "sqlwire/text_param.hpp"
#include "sqlwire/tls.hpp"
#include "sqlwire/types.hpp"
