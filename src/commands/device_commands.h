#pragma once

// The event-loop commands of the device pickers, device volume, applications and their icons,
// paths and the virtual output devices, the LAN statistics and the text-to-speech stream status;
// "apply_virtual_devices" and "net_receiver_listen" are tasks. Each decodes its arguments and calls the body in
// src/commands or the LAN registries.

#include <boost/asio/awaitable.hpp>

#include "commands/pipeline_commands.h"
#include "ipc/invocation.h"

namespace tavrin::ipc {

Answer net_sender_stats(const Services& s, const nlohmann::json& args);
Answer net_receiver_stats(const Services& s, const nlohmann::json& args);
Answer net_receiver_release(const Services& s, const nlohmann::json& args);
Answer tts_stream_status(const Services& s, const nlohmann::json& args);
boost::asio::awaitable<Answer> net_receiver_listen(std::shared_ptr<const Services> s, nlohmann::json args);
Answer unwatch_device_volume(const Services& s, const nlohmann::json& args);
Answer watch_device_volume(const Services& s, const nlohmann::json& args);
Answer set_device_volume(const Services& s, const nlohmann::json& args);
Answer get_device_volume(const Services& s, const nlohmann::json& args);
Answer path_exists(const Services& s, const nlohmann::json& args);
Answer check_capture_permission(const Services& s, const nlohmann::json& args);
Answer device_info(const Services& s, const nlohmann::json& args);
boost::asio::awaitable<Answer> apply_virtual_devices(std::shared_ptr<const Services> s, nlohmann::json args);
Answer uninstall_virtual_driver(const Services& s, const nlohmann::json& args);
Answer install_virtual_driver(const Services& s, const nlohmann::json& args);
Answer virtual_driver_status(const Services& s, const nlohmann::json& args);
Answer get_app_icons(const Services& s, const nlohmann::json& args);
Answer list_audio_applications(const Services& s, const nlohmann::json& args);
boost::asio::awaitable<Answer> play_cue(std::shared_ptr<const Services> s, nlohmann::json args);
Answer list_output_devices(const Services& s, const nlohmann::json& args);
Answer list_input_devices(const Services& s, const nlohmann::json& args);

}  // namespace tavrin::ipc
