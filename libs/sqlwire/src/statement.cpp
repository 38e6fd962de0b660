/*
 * Keeps the description of a prepared statement in a shared, constant block and closes the
 * statement on the server when the last owner of that block goes. The block refers to the client
 * weakly, so a statement that is still held does not keep the connection's state alive, and once
 * the client is gone nothing is sent.
 */
#include "sqlwire/statement.hpp"

#include "inner_client.hpp"

namespace sqlwire::statement {

// Close with 'S' names a statement rather than a portal. The Sync in the same block makes the
// server finish the request with ReadyForQuery. An encoding failure is dropped, since the calling
// destructor has nobody to report it to.
void close_on_server(client::InnerClient& client, std::string_view name) {
  auto block = client.with_buf([&](std::string& buf) -> std::expected<void, Error> {
    if (auto r = codec::close('S', name, buf); !r) return std::unexpected(Error::encode(r.error()));
    codec::sync(buf);
    return {};
  });
  if (!block) return;
  // The answer is not awaited: the reader is dropped at once and the driver
  // discards CloseComplete and ReadyForQuery. A closed connection is fine too.
  auto responses = client.send(std::move(*block));
  (void)responses;
}

struct Statement::Inner {
  Inner(std::weak_ptr<client::InnerClient> c, std::string n, std::vector<Type> p, std::vector<Column> cols)
      : client(std::move(c)), name(std::move(n)), params(std::move(p)), columns(std::move(cols)) {}
  // A copy would close the same name a second time when it was destroyed.
  Inner(const Inner&) = delete;
  Inner& operator=(const Inner&) = delete;

  std::weak_ptr<client::InnerClient> client;
  std::string name;
  std::vector<Type> params;
  std::vector<Column> columns;

  ~Inner() {
    if (name.empty()) return;
    if (auto live = client.lock()) close_on_server(*live, name);
  }
};

Statement Statement::named(const std::shared_ptr<client::InnerClient>& client, std::string name,
                           std::vector<Type> params, std::vector<Column> columns) {
  return Statement(std::make_shared<const Inner>(client, std::move(name), std::move(params), std::move(columns)));
}

// The empty name is what makes the destructor skip the Close; the empty client pointer is never
// consulted.
Statement Statement::unnamed(std::vector<Type> params, std::vector<Column> columns) {
  return Statement(std::make_shared<const Inner>(std::weak_ptr<client::InnerClient>(), std::string(), std::move(params),
                                                 std::move(columns)));
}

const std::string& Statement::name() const { return inner_->name; }
const std::vector<Type>& Statement::params() const { return inner_->params; }
const std::vector<Column>& Statement::columns() const { return inner_->columns; }

}  // namespace sqlwire::statement
