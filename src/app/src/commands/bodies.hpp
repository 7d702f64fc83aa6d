// The bodies of the page's commands, by family. Synchronous bodies answer inside the
// dispatcher's call; asynchronous ones run as one task per invocation.
#pragma once

#include "commands/call.hpp"

namespace quillmar_desktop::commands::bodies {

using boost::asio::awaitable;

// Answered at once.
Answer app_version(Call& c);
Answer engine_snapshot(Call& c);
Answer engine_retry(Call& c);
Answer app_quit(Call& c);
Answer clipboard_activity(Call& c);
Answer tray_status(Call& c);
Answer default_target_get(Call& c);
Answer send_choose_discard(Call& c);
Answer update_install_get(Call& c);

// Engine start and device reset.
awaitable<Answer> engine_start_here(Call& c);
awaitable<Answer> device_reset_preview(Call& c);
awaitable<Answer> device_reset(Call& c);

// Pairing.
awaitable<Answer> pair_invite(Call& c);
awaitable<Answer> pair_join(Call& c);
awaitable<Answer> pair_confirm(Call& c);
awaitable<Answer> pair_cancel(Call& c);
awaitable<Answer> pair_copy_link(Call& c);

// Peers, device name and relays.
awaitable<Answer> peer_set_policy(Call& c);
awaitable<Answer> peer_rename(Call& c);
awaitable<Answer> peer_revoke(Call& c);
awaitable<Answer> set_display_name(Call& c);
awaitable<Answer> relay_add(Call& c);
awaitable<Answer> relay_remove(Call& c);
awaitable<Answer> relay_provision(Call& c);

// Settings and clipboard.
awaitable<Answer> settings_choose_incoming_dir(Call& c);
awaitable<Answer> clipboard_get(Call& c);
awaitable<Answer> settings_set(Call& c);

// Transfers.
awaitable<Answer> transfer_list(Call& c);
awaitable<Answer> transfer_accept(Call& c);
awaitable<Answer> transfer_cancel(Call& c);
awaitable<Answer> transfer_pause(Call& c);
awaitable<Answer> transfer_resume(Call& c);
awaitable<Answer> transfer_choose_files(Call& c);
awaitable<Answer> transfer_choose_folder(Call& c);
awaitable<Answer> transfer_default_destination(Call& c);
awaitable<Answer> transfer_reveal(Call& c);

// Send flow and default target.
awaitable<Answer> default_target_set(Call& c);
awaitable<Answer> send_cancel(Call& c);
awaitable<Answer> send_choose_pick(Call& c);
awaitable<Answer> send_dropped_start(Call& c);

// Start at login, update notice, web pages.
awaitable<Answer> autostart_get(Call& c);
awaitable<Answer> autostart_set(Call& c);
awaitable<Answer> update_notice_get(Call& c);
awaitable<Answer> update_notice_set_enabled(Call& c);
awaitable<Answer> update_notice_check_now(Call& c);
awaitable<Answer> update_notice_open_help_page(Call& c);
awaitable<Answer> update_notice_open_terms_page(Call& c);
awaitable<Answer> update_notice_open_privacy_page(Call& c);
awaitable<Answer> update_notice_open_download_page(Call& c);
awaitable<Answer> update_notice_dismiss(Call& c);
awaitable<Answer> update_notice_offer_shown(Call& c);
awaitable<Answer> update_install_apply(Call& c);

}  // namespace quillmar_desktop::commands::bodies
