/*
 * Declares the tables of function pointers and the data structs that a CLAP host and a plugin
 * library hand each other. Control starts at clap_plugin_entry, whose get_factory leads to a
 * clap_plugin_factory, which creates a clap_plugin bound to a clap_host. Each side then finds the
 * other's optional tables through get_extension, by string id, and casts the untyped pointer to
 * the matching struct. Audio and parameter events travel through clap_process on each process
 * call. Field order and width are the contract with separately built binaries, so members can't be
 * reordered, resized or inserted.
 */
#pragma once

// The CLAP 1.2 C ABI as this host and its test plugins use it. Written from the published
// interface definitions; every layout fact the host depends on is frozen by a static_assert at
// the end. Plain C structs of function pointers, C calling convention, x86-64 natural alignment.

#include <cstddef>
#include <cstdint>

extern "C" {

struct clap_version {
  std::uint32_t major;
  std::uint32_t minor;
  std::uint32_t revision;
};

using clap_version_t = clap_version;
inline constexpr clap_version CLAP_VERSION{1, 2, 2};
inline constexpr std::uint32_t CLAP_INVALID_ID = 0xFFFFFFFFu;
// An event type has meaning only within its space: type 5 is a parameter value only when space_id
// is 0, so a reader checks both.
inline constexpr std::uint16_t CLAP_CORE_EVENT_SPACE_ID = 0;
inline constexpr std::uint16_t CLAP_EVENT_PARAM_VALUE = 5;

// Ids must be compared by their characters, not by address, because a plugin library carries its
// own copies of these strings.
inline constexpr char CLAP_PLUGIN_FACTORY_ID[] = "clap.plugin-factory";
inline constexpr char CLAP_EXT_AUDIO_PORTS[] = "clap.audio-ports";
inline constexpr char CLAP_EXT_LATENCY[] = "clap.latency";
inline constexpr char CLAP_EXT_PARAMS[] = "clap.params";
inline constexpr char CLAP_EXT_STATE[] = "clap.state";
inline constexpr char CLAP_EXT_GUI[] = "clap.gui";
inline constexpr char CLAP_EXT_TIMER_SUPPORT[] = "clap.timer-support";
inline constexpr char CLAP_WINDOW_API_X11[] = "x11";
inline constexpr char CLAP_WINDOW_API_WIN32[] = "win32";
inline constexpr char CLAP_WINDOW_API_COCOA[] = "cocoa";
inline constexpr char CLAP_PLUGIN_FEATURE_AUDIO_EFFECT[] = "audio-effect";
inline constexpr char CLAP_PLUGIN_FEATURE_INSTRUMENT[] = "instrument";

// The fixed 32-bit type keeps the returned value the width of a C int. Zero is the error, so a
// zeroed result doesn't read as success.
enum clap_process_status : std::int32_t {
  CLAP_PROCESS_ERROR = 0,
  CLAP_PROCESS_CONTINUE = 1,
  CLAP_PROCESS_CONTINUE_IF_NOT_QUIET = 2,
  CLAP_PROCESS_TAIL = 3,
  CLAP_PROCESS_SLEEP = 4,
};

struct clap_plugin_descriptor {
  // Spelled with the alias because a member named clap_version hides the struct's own name in this
  // scope.
  clap_version_t clap_version;
  const char* id;
  const char* name;
  const char* vendor;
  const char* url;
  const char* manual_url;
  const char* support_url;
  const char* version;
  const char* description;
  const char* const* features;  // null-terminated
};

// Must stay valid as long as a plugin created with it lives, since the plugin keeps calling back
// through this pointer.
struct clap_host {
  clap_version_t clap_version;
  // The host's own pointer; callbacks receive only the clap_host and get back to their object
  // through it.
  void* host_data;
  const char* name;
  const char* vendor;
  const char* url;
  const char* version;
  // The result is cast according to the id, for example to clap_host_latency for CLAP_EXT_LATENCY;
  // null means the extension isn't offered.
  const void* (*get_extension)(const clap_host* host, const char* extension_id);
  void (*request_restart)(const clap_host* host);
  void (*request_process)(const clap_host* host);
  // Asks for a later call of the plugin's on_main_thread, so work can be moved off the audio
  // thread.
  void (*request_callback)(const clap_host* host);
};

struct clap_event_header {
  // Bytes of the whole event including this header, so 56 for a clap_event_param_value.
  std::uint32_t size;
  // Sample offset within the current block, not an absolute time.
  std::uint32_t time;
  std::uint16_t space_id;
  std::uint16_t type;
  std::uint32_t flags;
};

struct clap_event_param_value {
  // Has to come first: event lists pass clap_event_header pointers, which are cast to the full
  // event once space and type match.
  clap_event_header header;
  std::uint32_t param_id;
  // The pointer the plugin gave in clap_param_info for this parameter, handed back to spare it a
  // lookup by id.
  void* cookie;
  // This and the next three fields narrow the target to a note; -1 in each means no restriction.
  std::int32_t note_id;
  std::int16_t port_index;
  std::int16_t channel;
  std::int16_t key;
  double value;
};

// The size callback counts events, whereas the size in an event header counts bytes. Events are
// listed in order of their time.
struct clap_input_events {
  void* ctx;
  std::uint32_t (*size)(const clap_input_events* list);
  const clap_event_header* (*get)(const clap_input_events* list, std::uint32_t index);
};

struct clap_output_events {
  void* ctx;
  bool (*try_push)(const clap_output_events* list, const clap_event_header* event);
};

struct clap_audio_buffer {
  // One pointer per channel, channel_count in all, so samples are planar; interleaved audio has to
  // be split before it goes in.
  float** data32;
  double** data64;
  std::uint32_t channel_count;
  std::uint32_t latency;
  // Bit n set says that channel n holds one value throughout the block. It is a hint, and the
  // samples must still be filled in.
  std::uint64_t constant_mask;
};

struct clap_process {
  // A running sample counter, or -1 when the host has none.
  std::int64_t steady_time;
  std::uint32_t frames_count;
  // Left untyped because no transport event is declared here; null means there is no transport.
  const void* transport;
  // An array with one element per port, not per channel: a single stereo input is a count of 1
  // with a channel_count of 2.
  const clap_audio_buffer* audio_inputs;
  clap_audio_buffer* audio_outputs;
  std::uint32_t audio_inputs_count;
  std::uint32_t audio_outputs_count;
  const clap_input_events* in_events;
  const clap_output_events* out_events;
};

// Calls follow a fixed order: init, activate, start_processing, process repeatedly, then
// stop_processing, deactivate and destroy. Changing the sample rate or block limits means
// deactivating first.
struct clap_plugin {
  const clap_plugin_descriptor* desc;
  void* plugin_data;
  bool (*init)(const clap_plugin* plugin);
  void (*destroy)(const clap_plugin* plugin);
  // Each later block must have a frames_count within these two limits, which lets the plugin size
  // its buffers here.
  bool (*activate)(const clap_plugin* plugin, double sample_rate, std::uint32_t min_frames_count,
                   std::uint32_t max_frames_count);
  void (*deactivate)(const clap_plugin* plugin);
  bool (*start_processing)(const clap_plugin* plugin);
  void (*stop_processing)(const clap_plugin* plugin);
  void (*reset)(const clap_plugin* plugin);
  clap_process_status (*process)(const clap_plugin* plugin, const clap_process* process);
  const void* (*get_extension)(const clap_plugin* plugin, const char* id);
  void (*on_main_thread)(const clap_plugin* plugin);
};

struct clap_plugin_factory {
  std::uint32_t (*get_plugin_count)(const clap_plugin_factory* factory);
  const clap_plugin_descriptor* (*get_plugin_descriptor)(const clap_plugin_factory* factory, std::uint32_t index);
  // The plugin comes back uninitialised, and its init must succeed before other use. Null means
  // that it could not be created.
  const clap_plugin* (*create_plugin)(const clap_plugin_factory* factory, const clap_host* host,
                                      const char* plugin_id);
};

struct clap_plugin_entry {
  clap_version_t clap_version;
  // Has to succeed before get_factory is used; deinit is the matching last call.
  bool (*init)(const char* plugin_path);
  void (*deinit)();
  const void* (*get_factory)(const char* factory_id);
};

// audio-ports
struct clap_audio_port_info {
  std::uint32_t id;
  // Stored inline, so its length fixes the place of the following fields: 4 + 256 puts flags at
  // 260.
  char name[256];
  std::uint32_t flags;
  std::uint32_t channel_count;
  const char* port_type;
  // The id of the opposite-direction port that may share its buffer, or CLAP_INVALID_ID for none.
  std::uint32_t in_place_pair;
};

struct clap_plugin_audio_ports {
  std::uint32_t (*count)(const clap_plugin* plugin, bool is_input);
  bool (*get)(const clap_plugin* plugin, std::uint32_t index, bool is_input, clap_audio_port_info* info);
};

// latency
struct clap_plugin_latency {
  // In samples, not milliseconds.
  std::uint32_t (*get)(const clap_plugin* plugin);
};

struct clap_host_latency {
  void (*changed)(const clap_host* host);
};

// params
enum : std::uint32_t {
  // Bits to be combined: stepped and automatable together are 1 + 32 = 33, so test with a mask
  // rather than for equality.
  CLAP_PARAM_IS_STEPPED = 1u << 0,
  CLAP_PARAM_IS_PERIODIC = 1u << 1,
  CLAP_PARAM_IS_HIDDEN = 1u << 2,
  CLAP_PARAM_IS_READONLY = 1u << 3,
  CLAP_PARAM_IS_BYPASS = 1u << 4,
  CLAP_PARAM_IS_AUTOMATABLE = 1u << 5,
};

struct clap_param_info {
  std::uint32_t id;
  std::uint32_t flags;
  void* cookie;
  char name[256];
  char module[1024];
  double min_value;
  double max_value;
  double default_value;
};

// Only get_info takes an index from 0 to count - 1; the value and text calls take the id found
// there, which need not equal the index.
struct clap_plugin_params {
  std::uint32_t (*count)(const clap_plugin* plugin);
  bool (*get_info)(const clap_plugin* plugin, std::uint32_t param_index, clap_param_info* param_info);
  bool (*get_value)(const clap_plugin* plugin, std::uint32_t param_id, double* out_value);
  bool (*value_to_text)(const clap_plugin* plugin, std::uint32_t param_id, double value, char* out_buffer,
                        std::uint32_t out_buffer_capacity);
  bool (*text_to_value)(const clap_plugin* plugin, std::uint32_t param_id, const char* param_value_text,
                        double* out_value);
  // Carries parameter changes when process isn't running, and must not overlap with a process
  // call.
  void (*flush)(const clap_plugin* plugin, const clap_input_events* in, const clap_output_events* out);
};

// state
struct clap_istream {
  void* ctx;
  // Returns the bytes read, 0 at the end and -1 on error. It may deliver less than asked, so a
  // reader loops until it has everything.
  std::int64_t (*read)(const clap_istream* stream, void* buffer, std::uint64_t size);
};

struct clap_ostream {
  void* ctx;
  // May accept only part of the buffer, so a writer continues from the returned count; -1 is an
  // error.
  std::int64_t (*write)(const clap_ostream* stream, const void* buffer, std::uint64_t size);
};

struct clap_plugin_state {
  bool (*save)(const clap_plugin* plugin, const clap_ostream* stream);
  bool (*load)(const clap_plugin* plugin, const clap_istream* stream);
};

struct clap_host_state {
  void (*mark_dirty)(const clap_host* host);
};

// gui
struct clap_window {
  const char* api;
  // The api string tells which member is valid. They overlap at offset 8, so reading another one
  // reinterprets the same bytes.
  union {
    void* cocoa;
    unsigned long x11;
    void* win32;
    void* ptr;
  };
};

struct clap_gui_resize_hints {
  bool can_resize_horizontally;
  bool can_resize_vertically;
  bool preserve_aspect_ratio;
  std::uint32_t aspect_ratio_width;
  std::uint32_t aspect_ratio_height;
};

// create comes before the sizing, embedding and showing calls, and destroy ends the window's life.
// An embedded window is given its place by set_parent, a floating one its owner by set_transient.
struct clap_plugin_gui {
  bool (*is_api_supported)(const clap_plugin* plugin, const char* api, bool is_floating);
  bool (*get_preferred_api)(const clap_plugin* plugin, const char** api, bool* is_floating);
  bool (*create)(const clap_plugin* plugin, const char* api, bool is_floating);
  void (*destroy)(const clap_plugin* plugin);
  bool (*set_scale)(const clap_plugin* plugin, double scale);
  bool (*get_size)(const clap_plugin* plugin, std::uint32_t* width, std::uint32_t* height);
  bool (*can_resize)(const clap_plugin* plugin);
  bool (*get_resize_hints)(const clap_plugin* plugin, clap_gui_resize_hints* hints);
  // Width and height are read and written: the plugin replaces the proposed size with the nearest
  // one it can take, which then goes to set_size.
  bool (*adjust_size)(const clap_plugin* plugin, std::uint32_t* width, std::uint32_t* height);
  bool (*set_size)(const clap_plugin* plugin, std::uint32_t width, std::uint32_t height);
  bool (*set_parent)(const clap_plugin* plugin, const clap_window* window);
  bool (*set_transient)(const clap_plugin* plugin, const clap_window* window);
  void (*suggest_title)(const clap_plugin* plugin, const char* title);
  bool (*show)(const clap_plugin* plugin);
  bool (*hide)(const clap_plugin* plugin);
};

struct clap_host_gui {
  void (*resize_hints_changed)(const clap_host* host);
  bool (*request_resize)(const clap_host* host, std::uint32_t width, std::uint32_t height);
  bool (*request_show)(const clap_host* host);
  bool (*request_hide)(const clap_host* host);
  // When was_destroyed is true, the host still has to call the plugin's gui destroy to acknowledge
  // it.
  void (*closed)(const clap_host* host, bool was_destroyed);
};

// timer-support
struct clap_plugin_timer_support {
  void (*on_timer)(const clap_plugin* plugin, std::uint32_t timer_id);
};

struct clap_host_timer_support {
  // Writes the new id through timer_id; the same id arrives in on_timer and is needed to
  // unregister.
  bool (*register_timer)(const clap_host* host, std::uint32_t period_ms, std::uint32_t* timer_id);
  bool (*unregister_timer)(const clap_host* host, std::uint32_t timer_id);
};

}  // extern "C"

// Looks at the major number only: 1.0.0 and 2.0.0 pass, 0.9.0 does not.
inline bool clap_version_is_compatible(clap_version v) noexcept { return v.major >= 1; }

static_assert(sizeof(clap_version) == 12);
// The 12-byte version is followed by 4 bytes of padding, so the first pointer sits at 16 and three
// pointers end at 40.
static_assert(sizeof(clap_plugin_entry) == 40 && offsetof(clap_plugin_entry, init) == 16 &&
              offsetof(clap_plugin_entry, get_factory) == 32);
static_assert(sizeof(clap_plugin_factory) == 24);
static_assert(sizeof(clap_plugin_descriptor) == 88 && offsetof(clap_plugin_descriptor, id) == 16 &&
              offsetof(clap_plugin_descriptor, version) == 64 && offsetof(clap_plugin_descriptor, features) == 80);
static_assert(sizeof(clap_host) == 88 && offsetof(clap_host, host_data) == 16 &&
              offsetof(clap_host, get_extension) == 56 && offsetof(clap_host, request_callback) == 80);
static_assert(sizeof(clap_plugin) == 96 && offsetof(clap_plugin, init) == 16 && offsetof(clap_plugin, process) == 72 &&
              offsetof(clap_plugin, on_main_thread) == 88);
// frames_count ends at 12 and the transport pointer needs 8-byte alignment, which leaves a gap of
// 4 before offset 16.
static_assert(sizeof(clap_process) == 64 && offsetof(clap_process, frames_count) == 8 &&
              offsetof(clap_process, audio_inputs) == 24 && offsetof(clap_process, audio_inputs_count) == 40 &&
              offsetof(clap_process, in_events) == 48 && offsetof(clap_process, out_events) == 56);
static_assert(sizeof(clap_audio_buffer) == 32 && offsetof(clap_audio_buffer, channel_count) == 16 &&
              offsetof(clap_audio_buffer, constant_mask) == 24);
static_assert(sizeof(clap_event_header) == 16 && offsetof(clap_event_header, space_id) == 8 &&
              offsetof(clap_event_header, type) == 10 && offsetof(clap_event_header, flags) == 12);
// Two gaps are implied: 4 bytes before cookie, and 6 after key, which ends at 42 while the double
// needs 48.
static_assert(sizeof(clap_event_param_value) == 56 && offsetof(clap_event_param_value, param_id) == 16 &&
              offsetof(clap_event_param_value, cookie) == 24 && offsetof(clap_event_param_value, note_id) == 32 &&
              offsetof(clap_event_param_value, port_index) == 36 && offsetof(clap_event_param_value, channel) == 38 &&
              offsetof(clap_event_param_value, key) == 40 && offsetof(clap_event_param_value, value) == 48);
static_assert(sizeof(clap_input_events) == 24 && sizeof(clap_output_events) == 16);
// The last field ends at 284; tail padding rounds the struct up to 288 for its pointer's
// alignment.
static_assert(sizeof(clap_audio_port_info) == 288 && offsetof(clap_audio_port_info, flags) == 260 &&
              offsetof(clap_audio_port_info, channel_count) == 264 && offsetof(clap_audio_port_info, port_type) == 272 &&
              offsetof(clap_audio_port_info, in_place_pair) == 280);
static_assert(sizeof(clap_param_info) == 1320 && offsetof(clap_param_info, cookie) == 8 &&
              offsetof(clap_param_info, name) == 16 && offsetof(clap_param_info, module) == 272 &&
              offsetof(clap_param_info, min_value) == 1296 && offsetof(clap_param_info, default_value) == 1312);
// Tables of 8-byte function pointers, so the size checks the number of entries (6, 2 and 15) but
// not their order.
static_assert(sizeof(clap_plugin_params) == 48 && sizeof(clap_plugin_state) == 16 && sizeof(clap_plugin_gui) == 120);
static_assert(sizeof(clap_window) == 16 && offsetof(clap_window, x11) == 8);
static_assert(sizeof(clap_host_gui) == 40 && sizeof(clap_host_timer_support) == 16);
static_assert(sizeof(clap_istream) == 16 && sizeof(clap_ostream) == 16);
