/*
 * Answers the two update commands of the front end by passing them to the update service: the
 * look-up replies with what it found, while the installation sends its progress over a channel the
 * caller supplied and replies only once it has ended.
 */
#include "corvabel_lib/commands/app_update.hpp"

#include "corvabel_lib/service/app_update_service.hpp"

namespace corvabel_lib::commands::app_update {

namespace service = corvabel_lib::service::app_update_service;

platform::async::Task<ipc::CommandReply> fetch_update(ipc::CommandCall call) {
  auto fetching = service::fetch_update(call.app());
  auto found = co_await std::move(fetching);
  if (!found) co_return ipc::CommandReply::failure(found.error().text());
  // No update found is a success without a value, so the caller must tell it apart from a failure.
  if (!*found) co_return ipc::CommandReply::unit();
  co_return ipc::CommandReply::success(**found);
}

platform::async::Task<ipc::CommandReply> install_update(ipc::CommandCall call) {
  auto channel = call.channel("onEvent");
  if (!channel) co_return ipc::CommandReply::failure(channel.error());
  // A message that cannot be delivered is dropped; the installation goes on.
  service::OnDownloadEvent on_event =
      [channel = std::move(*channel)](const corvabel::protocol::app_update::DownloadEvent& event) {
        channel.send(event);
      };
  auto installing = service::install_update(call.app(), std::move(on_event));
  auto installed = co_await std::move(installing);
  if (!installed) co_return ipc::CommandReply::failure(installed.error().text());
  co_return ipc::CommandReply::unit();
}

}  // namespace corvabel_lib::commands::app_update
