#pragma once

// The event-loop commands of the device pickers, device volume, applications and their icons,
// paths and the virtual output devices, the LAN statistics and the text-to-speech stream status;
// "apply_virtual_devices" and "net_receiver_listen" are tasks. Each calls the typed piece beside it
// in src/commands or the LAN registries with its decoded arguments.

#include <boost/asio/awaitable.hpp>

#include "audio/device/device_info.h"
#include "audio/virtual_device/virtual_device.h"
#include "commands/pipeline_commands.h"
#include "ipc/invocation.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tavrin::ipc {

Answer net_sender_stats(const Services& s, std::string node_id);
Answer net_receiver_stats(const Services& s, std::string node_id);
Answer net_receiver_release(const Services& s, std::string node_id);
Answer tts_stream_status(const Services& s, std::string event_id, std::string language);
boost::asio::awaitable<Answer> net_receiver_listen(std::shared_ptr<const Services> s, std::string node_id,
                                                   std::uint16_t port);
Answer unwatch_device_volume(const Services& s, audio::device::DeviceKind kind, std::string name);
Answer watch_device_volume(const Services& s, audio::device::DeviceKind kind, std::string name);
Answer set_device_volume(const Services& s, audio::device::DeviceKind kind, std::string name, float scalar);
Answer get_device_volume(const Services& s, audio::device::DeviceKind kind, std::string name);
Answer path_exists(const Services& s, std::string path);
Answer check_capture_permission(const Services& s);
Answer device_info(const Services& s, audio::device::DeviceKind kind, std::string name);
boost::asio::awaitable<Answer> apply_virtual_devices(std::shared_ptr<const Services> s,
                                                     std::vector<audio::virtual_device::VirtualDeviceConfig> devices);
Answer uninstall_virtual_driver(const Services& s);
Answer install_virtual_driver(const Services& s);
Answer virtual_driver_status(const Services& s);
Answer get_app_icons(const Services& s, std::vector<std::string> bundle_ids);
Answer list_audio_applications(const Services& s);
boost::asio::awaitable<Answer> play_cue(std::shared_ptr<const Services> s, std::string device_id, bool muted,
                                        float gain, bool beep);
Answer list_output_devices(const Services& s);
Answer list_input_devices(const Services& s);

}  // namespace tavrin::ipc
