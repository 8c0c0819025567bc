// The CLAP test library: one entry, several plugins chosen by id. Plain C-style structs over the
// ABI declarations, independent of any host helper. Probe functions (tavrin_probe_*) let tests
// read counters from the very copy the host loaded (dlopen with RTLD_NOLOAD). The "gain" plugin
// alone has an editor (clap.gui, embedded X11), its events handled from the host's timer.

#include "audio/plugins/clap_abi.h"
#include "tests/plugins/x11_editor.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <span>

namespace {

// Exposes a CLAP entry whose factory builds every plugin as the same Gain object; the descriptor
// id then switches the odd behaviours on, and VARIANT switches faults of the library itself. A
// host goes from entry_init to the factory, then to a plugin whose init registers a timer and
// whose extensions are looked up by name. Audio passes through a 64-frame delay with the gain
// applied on the way out. The atomics are shared by all instances in one loaded copy and are what
// the exported probes read, so a test can look at them from a thread of its own.
std::atomic<int> init_calls{0};
std::atomic<int> deinit_calls{0};
std::atomic<int> timer_fires{0};
std::atomic<int> main_thread_calls{0};
std::atomic<int> destroy_calls{0};
// The threads the host called these on, as pthread_self() gives them.
std::atomic<unsigned long> timer_thread{0};
std::atomic<unsigned long> main_thread_thread{0};
// Each thread value stays 0 until the matching call has happened once.
std::atomic<unsigned long> destroy_thread{0};

#ifndef TAVRIN_TEST_CLAP_VARIANT
#define TAVRIN_TEST_CLAP_VARIANT 0
#endif
// 0: the working library; 1: init answers false; 2: CLAP version 0; 3: no plugin factory;
// 4: the odd plugins (below) in place of the gain's family; 5: init crashes; 6: init never returns.
constexpr int VARIANT = TAVRIN_TEST_CLAP_VARIANT;

// CLAP feature lists end at a null pointer, so each array needs its nullptr.
const char* const effect_features[] = {CLAP_PLUGIN_FEATURE_AUDIO_EFFECT, "stereo", nullptr};
const char* const instrument_features[] = {CLAP_PLUGIN_FEATURE_INSTRUMENT, nullptr};
const char* const both_features[] = {CLAP_PLUGIN_FEATURE_INSTRUMENT, CLAP_PLUGIN_FEATURE_AUDIO_EFFECT, nullptr};

// Null names and vendors pass through unchanged, which the last two entries of gain_descriptors
// rely on.
constexpr clap_plugin_descriptor make(const char* id, const char* name, const char* vendor, const char* const* f) {
  return clap_plugin_descriptor{CLAP_VERSION, id, name, vendor, "", "", "", "1.0.0", "", f};
}

const clap_plugin_descriptor gain_descriptors[] = {
    make("gain", "Test Gain", "Tavrin Tests", effect_features),
    make("instrument", "Test Instrument", "Tavrin Tests", instrument_features),
    make("fx+instrument", "Test Both", "Tavrin Tests", both_features),
    make("null-name", nullptr, "Tavrin Tests", effect_features),
    make("null-vendor", "Test No Vendor", nullptr, effect_features),
};
// The gain with a twist: "nan" writes a NaN into each block's first output sample; "mono" has
// one channel in and out; "slow" takes 40 ms over every block, about twice a 1024-frame block's
// time at 48 kHz; "hang" never returns from its process call after its first second of audio;
// "hang-destroy" never returns from its destroy call.
const clap_plugin_descriptor odd_descriptors[] = {
    make("nan", "Test NaN", "Tavrin Tests", effect_features),
    make("mono", "Test Mono", "Tavrin Tests", effect_features),
    make("slow", "Test Slow", "Tavrin Tests", effect_features),
    make("hang", "Test Hang", "Tavrin Tests", effect_features),
    make("hang-destroy", "Test Hang Destroy", "Tavrin Tests", effect_features),
};
// The first arm names its span type because the deduced one carries a fixed extent, while the
// chosen descriptors need one common type.
const std::span<const clap_plugin_descriptor> descriptors =
    VARIANT == 4 ? std::span<const clap_plugin_descriptor>(odd_descriptors) : std::span(gain_descriptors);
// Follows the same choice as descriptors; the two must stay in step, as factory_descriptor checks
// its index against this count.
constexpr auto DESCRIPTOR_COUNT =
    static_cast<std::uint32_t>(VARIANT == 4 ? std::size(odd_descriptors) : std::size(gain_descriptors));

bool is(const clap_plugin* p, const char* id) { return std::strcmp(p->desc->id, id) == 0; }

// The gain plugin.
enum : std::uint32_t { PARAM_GAIN = 1, PARAM_HIDDEN = 2, PARAM_STEPPED = 3 };

// One plugin instance. The host holds only a pointer to the plugin member, whose plugin_data leads
// back to the whole object through self(). Created in factory_create and deleted in gain_destroy.
struct Gain {
  clap_plugin plugin;
  const clap_host* host;
  double gain = 1.0;
  double hidden = 0.0;
  // No event changes this value: apply has no case for it, in line with the read-only flag in
  // param_defs.
  double stepped = 2.0;
  // CLAP_INVALID_ID means that no timer was registered, so gain_destroy has none to give back.
  std::uint32_t timer = CLAP_INVALID_ID;
  bool asked_callback = false;
  // The latency it reports is real: the output is the input of 64 frames earlier.
  float delayed[2][64] = {};
  // The next slot of delayed, from 0 to 63, shared by both channels.
  std::uint32_t at = 0;
  std::uint64_t processed = 0;                        // frames
  tavrin::test_plugins::X11Editor* editor = nullptr;  // while its GUI is created
  // The size outlives the editor: a size set before the window is attached is the one
  // gui_set_parent uses.
  std::uint32_t gui_width = 640;
  std::uint32_t gui_height = 480;
};

// One object for the whole library, whichever instance opens an editor.
tavrin::test_plugins::EditorProbe editor_probe;
// The plugin whose GUI was created last, for the probes.
std::atomic<Gain*> gui_plugin{nullptr};
std::atomic<bool> refuse_parent{false};

Gain* self(const clap_plugin* p) { return static_cast<Gain*>(p->plugin_data); }

// Takes parameter values from process and from flush alike. Event times are not looked at, so
// within a block a change at frame 512 already acts on frame 0, and of two values for one
// parameter the later in the list wins. A null list counts as empty.
void apply(Gain* g, const clap_input_events* events) {
  if (!events) return;
  for (std::uint32_t i = 0; i < events->size(events); ++i) {
    const clap_event_header* h = events->get(events, i);
    // Event type numbers have meaning only within their space, so the space is checked before the
    // cast below.
    if (h->space_id != CLAP_CORE_EVENT_SPACE_ID || h->type != CLAP_EVENT_PARAM_VALUE) continue;
    const auto* e = reinterpret_cast<const clap_event_param_value*>(h);
    if (e->param_id == PARAM_GAIN) g->gain = e->value;
    if (e->param_id == PARAM_HIDDEN) g->hidden = e->value;
  }
}

// The timer, every 20 ms, is optional: with a host that has no timer support init still succeeds,
// but on_timer is then not registered and the editor gets no turns from it.
bool gain_init(const clap_plugin* p) {
  Gain* g = self(p);
  const auto* timers =
      static_cast<const clap_host_timer_support*>(g->host->get_extension(g->host, CLAP_EXT_TIMER_SUPPORT));
  if (timers && timers->register_timer) timers->register_timer(g->host, 20, &g->timer);
  return true;
}
void gui_destroy(const clap_plugin* p);
[[noreturn]] void never_return() {
  // pause() returns after a handled signal, hence the loop.
  for (;;) ::pause();
}
// The order matters: the hang comes first, with nothing yet released; the editor and the timer go
// while g and its host pointer are still valid; p lies inside g, so neither may be used after the
// delete.
void gain_destroy(const clap_plugin* p) {
  Gain* g = self(p);
  if (is(p, "hang-destroy")) never_return();
  gui_destroy(p);
  const auto* timers =
      static_cast<const clap_host_timer_support*>(g->host->get_extension(g->host, CLAP_EXT_TIMER_SUPPORT));
  if (timers && timers->unregister_timer && g->timer != CLAP_INVALID_ID) timers->unregister_timer(g->host, g->timer);
  delete g;
  // The thread is stored before the count rises, so a test that sees the new count also finds the
  // thread set.
  destroy_thread.store(pthread_self());
  destroy_calls.fetch_add(1);
}
bool gain_activate(const clap_plugin*, double, std::uint32_t, std::uint32_t) { return true; }
void gain_nothing(const clap_plugin*) {}
void gain_main_thread(const clap_plugin*) {
  main_thread_thread.store(pthread_self());
  main_thread_calls.fetch_add(1);
}
bool gain_start(const clap_plugin*) { return true; }

clap_process_status gain_process(const clap_plugin* p, const clap_process* process) {
  Gain* g = self(p);
  // Checked before this block is counted: with 1024-frame blocks, 47 calls bring processed to
  // 48128 and the 48th does not return.
  if (is(p, "hang") && g->processed >= 48000) never_return();
  g->processed += process->frames_count;
  // The first block asks for a main-thread callback, from the audio thread as plugins do.
  if (!g->asked_callback) {
    // Set once per instance, so later blocks make no further request.
    g->asked_callback = true;
    g->host->request_callback(g->host);
  }
  // Events are applied before the port check, so a block without audio ports still changes
  // parameters, although it answers with an error.
  apply(g, process->in_events);
  if (process->audio_inputs_count < 1 || process->audio_outputs_count < 1) return CLAP_PROCESS_ERROR;
  const clap_audio_buffer& in = process->audio_inputs[0];
  clap_audio_buffer& out = process->audio_outputs[0];
  const auto gain = static_cast<float>(g->gain);
  // Limited to 2 because delayed has two rows. Output channels beyond the common count are left
  // unwritten.
  const std::uint32_t channels = std::min<std::uint32_t>({out.channel_count, in.channel_count, 2});
  for (std::uint32_t i = 0; i < process->frames_count; ++i) {
    for (std::uint32_t c = 0; c < channels; ++c) {
      // The slot is read before it is overwritten: the input of frame 0 goes into slot 0 and comes
      // out at frame 64, when at has wrapped round. The gain is the one in force on the way out,
      // so a change also acts on samples already in the delay.
      out.data32[c][i] = g->delayed[c][g->at] * gain;
      g->delayed[c][g->at] = in.data32[c][i];
    }
    // Moves on only after all channels of the frame are done, which keeps them aligned.
    g->at = (g->at + 1) % 64;
  }
  // Written after the loop, which would otherwise overwrite it; an empty block has no sample to
  // spoil.
  if (is(p, "nan") && process->frames_count > 0) out.data32[0][0] = std::nanf("");
  if (is(p, "slow")) usleep(40'000);
  return CLAP_PROCESS_CONTINUE;
}

std::uint32_t ports_count(const clap_plugin*, bool) { return 1; }
// One port in each direction, so only index 0 exists. The two directions get different ids.
bool ports_get(const clap_plugin* p, std::uint32_t index, bool is_input, clap_audio_port_info* info) {
  if (index != 0) return false;
  info->id = is_input ? 0 : 1;
  std::strcpy(info->name, is_input ? "in" : "out");
  info->flags = 1;
  const bool mono = is(p, "mono");
  info->channel_count = mono ? 1 : 2;
  info->port_type = mono ? "mono" : "stereo";
  // Declares no in-place processing: gain_process writes an output sample before it reads the
  // input sample of the same frame, so a shared buffer would lose the input.
  info->in_place_pair = CLAP_INVALID_ID;
  return true;
}
const clap_plugin_audio_ports audio_ports{ports_count, ports_get};

// Must equal the length of delayed and the modulus in gain_process; a change to one needs all
// three.
std::uint32_t latency_get(const clap_plugin*) { return 64; }
const clap_plugin_latency latency{latency_get};

struct ParamDef {
  std::uint32_t id;
  std::uint32_t flags;
  const char* name;
  double min, max, def;
};
// The defaults repeat the initial values in Gain, and the number of rows is written out in
// params_count and params_info, so a new parameter touches all of these.
const ParamDef param_defs[] = {
    {PARAM_GAIN, CLAP_PARAM_IS_AUTOMATABLE, "Gain", 0.0, 4.0, 1.0},
    {PARAM_HIDDEN, CLAP_PARAM_IS_HIDDEN, "Hidden", 0.0, 1.0, 0.0},
    {PARAM_STEPPED, CLAP_PARAM_IS_STEPPED | CLAP_PARAM_IS_READONLY, "Mode", 0.0, 3.0, 2.0},
};

std::uint32_t params_count(const clap_plugin*) { return 3; }
// Goes by position, not id: index 0 describes the parameter with id 1. The struct is cleared
// first, so fields not set below are zero.
bool params_info(const clap_plugin*, std::uint32_t index, clap_param_info* info) {
  if (index >= 3) return false;
  const ParamDef& d = param_defs[index];
  *info = clap_param_info{};
  info->id = d.id;
  info->flags = d.flags;
  std::strcpy(info->name, d.name);
  info->min_value = d.min;
  info->max_value = d.max;
  info->default_value = d.def;
  return true;
}
// Goes by id, unlike params_info. An unknown id leaves *out untouched.
bool params_value(const clap_plugin* p, std::uint32_t id, double* out) {
  Gain* g = self(p);
  switch (id) {
    case PARAM_GAIN: *out = g->gain; return true;
    case PARAM_HIDDEN: *out = g->hidden; return true;
    case PARAM_STEPPED: *out = g->stepped; return true;
    default: return false;
  }
}
// Both text conversions decline, which leaves the display of values to the host.
bool params_to_text(const clap_plugin*, std::uint32_t, double, char*, std::uint32_t) { return false; }
bool params_from_text(const clap_plugin*, std::uint32_t, const char*, double*) { return false; }
// Changes parameters through the same path as a block does, but with no audio; it reports no
// events back.
void params_flush(const clap_plugin* p, const clap_input_events* in, const clap_output_events*) { apply(self(p), in); }
const clap_plugin_params params{params_count, params_info, params_value, params_to_text, params_from_text, params_flush};

// State: the gain as 8 bytes; a stream starting with "reject" is refused.
bool state_save(const clap_plugin* p, const clap_ostream* s) {
  // The bytes are the double as it lies in memory, and state_load copies them back the same way.
  const double gain = self(p)->gain;
  return s->write(s, &gain, sizeof gain) == static_cast<std::int64_t>(sizeof gain);
}
bool state_load(const clap_plugin* p, const clap_istream* s) {
  char bytes[8];
  std::int64_t got = 0;
  // A stream may hand over fewer bytes than asked for, so reading goes on until all 8 are in. Zero
  // means the end and a negative value an error; both leave the loop.
  while (got < 8) {
    const std::int64_t n = s->read(s, bytes + got, static_cast<std::uint64_t>(8 - got));
    if (n <= 0) break;
    got += n;
  }
  // Only the first got bytes are filled in, so the comparison waits until 6 have been read.
  if (got >= 6 && std::memcmp(bytes, "reject", 6) == 0) return false;
  // A short stream is refused before the gain is touched, so a failed load keeps the old value.
  if (got != 8) return false;
  std::memcpy(&self(p)->gain, bytes, 8);
  return true;
}
const clap_plugin_state state{state_save, state_load};

void on_timer(const clap_plugin* p, std::uint32_t) {
  timer_thread.store(pthread_self());
  timer_fires.fetch_add(1);
  // The editor's events are handled on whichever thread the host fires the timer, and only while a
  // GUI exists.
  if (Gain* g = self(p); g->editor) g->editor->pump();
}
const clap_plugin_timer_support timer_support{on_timer};

bool gui_supported(const clap_plugin*, const char* api, bool floating) {
  return !floating && std::strcmp(api, CLAP_WINDOW_API_X11) == 0;
}
bool gui_preferred(const clap_plugin*, const char** api, bool* floating) {
  *api = CLAP_WINDOW_API_X11;
  *floating = false;
  return true;
}
// A second create without a destroy is refused. When the window fails to open, the editor is
// cleared again so that a later try can succeed; gui_plugin is set only after success.
bool gui_create(const clap_plugin* p, const char* api, bool floating) {
  Gain* g = self(p);
  if (g->editor || !gui_supported(p, api, floating)) return false;
  g->editor = new tavrin::test_plugins::X11Editor(editor_probe);
  if (!g->editor->open()) {
    delete g->editor;
    g->editor = nullptr;
    return false;
  }
  gui_plugin.store(g);
  return true;
}
// May run without an editor, as gain_destroy calls it every time; deleting a null pointer does
// nothing.
void gui_destroy(const clap_plugin* p) {
  Gain* g = self(p);
  delete g->editor;
  g->editor = nullptr;
  Gain* expected = g;
  // Clears the pointer only if it still names this instance. If A and then B create a GUI,
  // destroying A leaves B in place for the probes.
  gui_plugin.compare_exchange_strong(expected, nullptr);
}
bool gui_scale(const clap_plugin*, double) { return true; }
bool gui_get_size(const clap_plugin* p, std::uint32_t* width, std::uint32_t* height) {
  *width = self(p)->gui_width;
  *height = self(p)->gui_height;
  return true;
}
bool gui_can_resize(const clap_plugin*) { return true; }
bool gui_hints(const clap_plugin*, clap_gui_resize_hints* hints) {
  *hints = clap_gui_resize_hints{true, true, false, 0, 0};
  return true;
}
bool gui_adjust(const clap_plugin*, std::uint32_t*, std::uint32_t*) { return true; }
// Keeps the size even without an editor, for a later attach.
bool gui_set_size(const clap_plugin* p, std::uint32_t width, std::uint32_t height) {
  Gain* g = self(p);
  g->gui_width = width;
  g->gui_height = height;
  if (g->editor) g->editor->resize(static_cast<int>(width), static_cast<int>(height));
  return true;
}
// Needs a successful gui_create first. The test's refusal comes in here, so a host sees creation
// succeed and embedding fail.
bool gui_set_parent(const clap_plugin* p, const clap_window* window) {
  Gain* g = self(p);
  if (refuse_parent.load() || !g->editor || std::strcmp(window->api, CLAP_WINDOW_API_X11) != 0) return false;
  return g->editor->attach(window->x11, static_cast<int>(g->gui_width), static_cast<int>(g->gui_height));
}
bool gui_set_transient(const clap_plugin*, const clap_window*) { return false; }
void gui_title(const clap_plugin*, const char*) {}
// Showing and hiding change nothing in the window; the answer only tells whether there is an
// editor.
bool gui_show(const clap_plugin* p) { return self(p)->editor != nullptr; }
bool gui_hide(const clap_plugin* p) { return self(p)->editor != nullptr; }
const clap_plugin_gui gui{gui_supported,  gui_preferred,     gui_create, gui_destroy, gui_scale,
                          gui_get_size,   gui_can_resize,    gui_hints,  gui_adjust,  gui_set_size,
                          gui_set_parent, gui_set_transient, gui_title,  gui_show,    gui_hide};

// The tables are constants shared by all instances; their functions find the instance through p.
// Ids not listed, and the GUI for plugins other than "gain", give null.
const void* gain_extension(const clap_plugin* p, const char* id) {
  if (std::strcmp(id, CLAP_EXT_GUI) == 0) return is(p, "gain") ? &gui : nullptr;
  if (std::strcmp(id, CLAP_EXT_AUDIO_PORTS) == 0) return &audio_ports;
  if (std::strcmp(id, CLAP_EXT_LATENCY) == 0) return &latency;
  if (std::strcmp(id, CLAP_EXT_PARAMS) == 0) return &params;
  if (std::strcmp(id, CLAP_EXT_STATE) == 0) return &state;
  if (std::strcmp(id, CLAP_EXT_TIMER_SUPPORT) == 0) return &timer_support;
  return nullptr;
}

std::uint32_t factory_count(const clap_plugin_factory*) { return DESCRIPTOR_COUNT; }
const clap_plugin_descriptor* factory_descriptor(const clap_plugin_factory*, std::uint32_t index) {
  return index < DESCRIPTOR_COUNT ? &descriptors[index] : nullptr;
}
const clap_plugin* factory_create(const clap_plugin_factory*, const clap_host* host, const char* id) {
  // Every effect of the library behaves as the gain.
  for (const clap_plugin_descriptor& d : descriptors) {
    if (std::strcmp(d.id, id) != 0) continue;
    auto* g = new Gain{};
    g->host = host;
    // The fields are filled by position; gain_nothing stands in for deactivate, stop and reset. &d
    // stays valid for the plugin's life because descriptors refers to static arrays.
    g->plugin = clap_plugin{&d,           g,           gain_init,    gain_destroy,  gain_activate,  gain_nothing,
                            gain_start,   gain_nothing, gain_nothing, gain_process, gain_extension, gain_main_thread};
    return &g->plugin;
  }
  return nullptr;
}
const clap_plugin_factory factory{factory_count, factory_descriptor, factory_create};

bool entry_init(const char*) {
  // Counted before the variants act, so a refused init counts as a call too.
  init_calls.fetch_add(1);
  if (VARIANT == 5) std::raise(SIGSEGV);
  if (VARIANT == 6) never_return();
  return VARIANT != 1;
}
void entry_deinit() { deinit_calls.fetch_add(1); }
// For variant 3, init has succeeded by this point and only the factory is missing.
const void* entry_factory(const char* id) {
  if (VARIANT == 3) return nullptr;
  return std::strcmp(id, CLAP_PLUGIN_FACTORY_ID) == 0 ? &factory : nullptr;
}

}  // namespace

extern "C" {
// Variant 7 defines no entry: its link makes `clap_entry` an absolute symbol at address 0.
#if TAVRIN_TEST_CLAP_VARIANT != 7
__attribute__((visibility("default"))) extern const clap_plugin_entry clap_entry;
// A const object has internal linkage by default in C++; the extern declaration before it makes
// the symbol visible to dlsym.
const clap_plugin_entry clap_entry{VARIANT == 2 ? clap_version{0, 9, 0} : CLAP_VERSION, entry_init, entry_deinit,
                                   entry_factory};
#else
// A full entry table under a name other than the one CLAP hosts look up, so a search for
// clap_entry does not find this one.
__attribute__((visibility("default"))) extern const clap_plugin_entry tavrin_probe_unlisted_entry;
const clap_plugin_entry tavrin_probe_unlisted_entry{CLAP_VERSION, entry_init, entry_deinit, entry_factory};
#endif

// The probes have C linkage and default visibility so that dlsym finds them by their plain names.
__attribute__((visibility("default"))) int tavrin_probe_init_calls() { return init_calls.load(); }
__attribute__((visibility("default"))) int tavrin_probe_deinit_calls() { return deinit_calls.load(); }
__attribute__((visibility("default"))) int tavrin_probe_timer_fires() { return timer_fires.load(); }
__attribute__((visibility("default"))) int tavrin_probe_main_thread_calls() { return main_thread_calls.load(); }
__attribute__((visibility("default"))) int tavrin_probe_destroy_calls() { return destroy_calls.load(); }
__attribute__((visibility("default"))) unsigned long tavrin_probe_timer_thread() { return timer_thread.load(); }
__attribute__((visibility("default"))) unsigned long tavrin_probe_main_thread_thread() {
  return main_thread_thread.load();
}
__attribute__((visibility("default"))) unsigned long tavrin_probe_destroy_thread() { return destroy_thread.load(); }
// Points at the live atomics rather than a copy, so it is valid only while the library stays
// loaded.
__attribute__((visibility("default"))) const tavrin::test_plugins::EditorProbe* tavrin_probe_editor() {
  return &editor_probe;
}
__attribute__((visibility("default"))) bool tavrin_probe_gui_created() { return gui_plugin.load() != nullptr; }
// Applies to every instance in this copy and stays in force until called again with false.
__attribute__((visibility("default"))) void tavrin_probe_refuse_editor(bool refuse) { refuse_parent.store(refuse); }
// The editor asks its host for a new size, from the caller's thread; false without an editor.
__attribute__((visibility("default"))) bool tavrin_probe_request_resize(std::uint32_t width, std::uint32_t height) {
  Gain* g = gui_plugin.load();
  if (!g) return false;
  const auto* host_gui = static_cast<const clap_host_gui*>(g->host->get_extension(g->host, CLAP_EXT_GUI));
  // Passes on the host's answer. The plugin's own size does not change here, only when the host
  // calls gui_set_size.
  return host_gui && host_gui->request_resize && host_gui->request_resize(g->host, width, height);
}
}
