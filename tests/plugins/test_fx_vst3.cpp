// The VST3 test module TestFx: an effect with a separate controller (both halves connect through
// IConnectionPoint), a single-object effect, and two classes the scan must skip (an instrument
// and a lower-case "fx"). Further classes, sub-category "Test" so that scans leave them out, vary
// one behaviour each for the host's tests (see BEHAVIOURS). Written over the ABI declarations
// only. Probe functions (tavrin_probe_*) report the module's entry and exit counts, the live
// object count, a log of the host's calls outside process, the parameter queues of the last
// processed block, and let a test make a controller edit or fail processing. The separate pair's
// controller makes an editor view (an embedded X11 window driven by the host's run loop); the
// other controllers and the single-object effect make none.

#include "audio/plugins/vst3_abi.h"
#include "tests/plugins/x11_editor.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

using namespace tavrin::vst3;

namespace {

#ifndef TAVRIN_TEST_VST3_VARIANT
// A build that defines the macro itself keeps its own value, so the same source can yield both the
// working module and the refusing one.
#define TAVRIN_TEST_VST3_VARIANT 0
#endif
// 0: the working module; 1: ModuleEntry refuses.
constexpr int VARIANT = TAVRIN_TEST_VST3_VARIANT;

std::atomic<int> entries{0};
std::atomic<int> exits{0};
// Counts components, controllers, single-object effects and editor views. The factory is static
// and is not included, so zero means the host has released all it was given through createInstance
// and createView.
std::atomic<int> live_objects{0};
// Read by Processor::process after it has recorded the parameter queues, so a block that is made
// to fail still shows what the host sent.
std::atomic<bool> fail_process{false};

constexpr Iid SEPARATE_CID = make_iid(0x01234567, 0x89ABCDEF, 0x01234567, 0x89ABCDEF);
constexpr Iid CONTROLLER_CID = make_iid(0xC0C0C0C0, 0x11112222, 0x33334444, 0x55556666);
constexpr Iid SINGLE_CID = make_iid(0x5151E000, 0x00000000, 0x00000000, 0x00000001);
// This class and LOWER_CID are listed by the factory, but createInstance has no branch for them
// and answers kNoInterface.
constexpr Iid SYNTH_CID = make_iid(0x5A5A5A5A, 0x00000000, 0x00000000, 0x00000002);
constexpr Iid LOWER_CID = make_iid(0xF0F0F0F0, 0x00000000, 0x00000000, 0x00000003);
// Variants: 7E57xxxx components; their controllers C7E5xxxx.
constexpr Iid NO_POINT_CID = make_iid(0x7E570000, 0, 0, 0x00000001);
constexpr Iid STEREO_ONLY_CID = make_iid(0x7E570000, 0, 0, 0x00000002);
constexpr Iid NO_LAYOUT_CID = make_iid(0x7E570000, 0, 0, 0x00000003);
constexpr Iid MONO_OUT_CID = make_iid(0x7E570000, 0, 0, 0x00000004);
constexpr Iid NO_INPUT_CID = make_iid(0x7E570000, 0, 0, 0x00000005);
constexpr Iid NO_OUTPUT_CID = make_iid(0x7E570000, 0, 0, 0x00000006);
constexpr Iid STATELESS_CTL_CID = make_iid(0x7E570000, 0, 0, 0x00000007);
constexpr Iid NO_POINT_CTL_CID = make_iid(0xC7E50000, 0, 0, 0x00000001);
constexpr Iid FAILING_STATE_CTL_CID = make_iid(0xC7E50000, 0, 0, 0x00000007);

constexpr ParamID GAIN_PARAM = 100;
constexpr ParamID HIDDEN_PARAM = 101;
constexpr ParamID MODE_PARAM = 102;
// ANY and NONE are sentinels inside Behaviour::accepts. setBusArrangements tests them before it
// compares arrangements, so a row cannot use either value as a real arrangement to insist on.
constexpr SpeakerArrangement ANY = 0;
constexpr SpeakerArrangement NONE = ~SpeakerArrangement{0};

// What one component class does differently.
struct Behaviour {
  const Iid* cid;
  // Component::getControllerClassId dereferences this without a check, so each row of BEHAVIOURS
  // needs a controller. Only SINGLE_BEHAVIOUR leaves it null, and Single answers that call without
  // reading it.
  const Iid* controller;         // the controller class it names
  bool connection_point;         // the component offers IConnectionPoint
  SpeakerArrangement accepts;    // ANY, NONE, or the one arrangement taken for every bus
  std::int32_t inputs;           // main audio buses
  std::int32_t outputs;
  // Only reported through getBusInfo. Processing takes the channel counts from the host's buffers
  // instead.
  std::int32_t output_channels;  // of each output bus (inputs have 2)
  // Only reported to the host; process does not delay the signal by this amount.
  std::uint32_t latency;
};
// A class id found here makes createInstance build a Component with that row. The host sees the
// class only if it also has an entry in the classes table, so a new variant needs both.
constexpr Behaviour BEHAVIOURS[] = {
    {&SEPARATE_CID, &CONTROLLER_CID, true, ANY, 1, 1, 2, 0},
    {&NO_POINT_CID, &NO_POINT_CTL_CID, false, ANY, 1, 1, 2, 0},
    {&STEREO_ONLY_CID, &CONTROLLER_CID, true, 0x3, 1, 1, 2, 0},
    {&NO_LAYOUT_CID, &CONTROLLER_CID, true, NONE, 1, 1, 2, 0},
    {&MONO_OUT_CID, &CONTROLLER_CID, true, ANY, 1, 1, 1, 64},
    {&NO_INPUT_CID, &CONTROLLER_CID, true, ANY, 0, 1, 2, 0},
    {&NO_OUTPUT_CID, &CONTROLLER_CID, true, ANY, 1, 0, 2, 0},
    {&STATELESS_CTL_CID, &FAILING_STATE_CTL_CID, true, ANY, 1, 1, 2, 0},
};
// Kept out of BEHAVIOURS so that behaviour_of does not match SINGLE_CID and createInstance goes on
// to build a Single rather than a Component.
constexpr Behaviour SINGLE_BEHAVIOUR = {&SINGLE_CID, nullptr, false, ANY, 1, 1, 2, 0};

// The host's calls, as "name;" records, in a fixed buffer (never written from process).
char call_log[8192];
// Characters in use without the terminating zero, and so the place where the next record starts.
std::size_t call_log_used = 0;
// Appends one record and keeps the buffer terminated. vsnprintf returns the length it wanted, not
// what fitted, hence the clamp: with 8190 characters used and a 20-character record, one character
// is stored and the count becomes 8191. Further records are then dropped until the log is cleared.
// Nothing here is locked, so logged calls must not overlap.
__attribute__((format(printf, 1, 2))) void record(const char* fmt, ...) {
  if (call_log_used + 1 >= sizeof call_log) return;
  va_list args;
  va_start(args, fmt);
  const int n = std::vsnprintf(call_log + call_log_used, sizeof call_log - call_log_used, fmt, args);
  va_end(args);
  if (n > 0) call_log_used = std::min(sizeof call_log - 1, call_log_used + static_cast<std::size_t>(n));
}

// The queues of the last processed block.
struct SeenQueue {
  ParamID id;
  std::int32_t points;
  std::int32_t offset;
  double value;
};
// Each block overwrites the entries from index 0, so a test reads them between blocks.
SeenQueue seen[128];
// Stored after the entries are written, so a reader that loads the count also sees the entries it
// covers.
std::atomic<int> seen_count{0};

// The handler of the controller that got one last; a test makes its edits through it.
IComponentHandler* last_handler = nullptr;

// What every object of the module shares: its reference count, the live object count, and the
// log records of its initialize and of its freeing, tagged with Self::TAG. Bases are the
// interfaces (and the halves below) it implements.
template <typename Self, typename... Bases>
class Object : public Bases... {
 public:
  Object() { live_objects.fetch_add(1); }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  std::uint32_t addRef() override { return ++refs_; }
  // The count is taken into a local because the member is gone after the delete. live_objects
  // drops only once the destructor has finished, so the "freed" record is already in the log when
  // a test sees the lower count.
  std::uint32_t release() override {
    const std::uint32_t left = --refs_;
    if (left == 0) {
      // The destructors are not virtual, so the delete must go through the most derived type. Self
      // keeps its destructor private and befriends Object for this line.
      delete static_cast<Self*>(this);
      live_objects.fetch_sub(1);
    }
    return left;
  }
  // One definition overrides the initialize of each base that declares it, so Single logs the same
  // record whichever of its halves the host initializes. The context is not kept.
  tresult initialize(FUnknown* context) override {
    record("%s.initialize(%d);", Self::TAG, context ? 1 : 0);
    return kResultOk;
  }

 protected:
  ~Object() { record("%s.freed;", Self::TAG); }

  // Answers a query with `as`, one more reference held.
  template <typename I>
  tresult hand(I* as, void** obj) {
    // Callers pass `this` already cast to the requested interface. With several bases each
    // interface sits at its own address, and the void pointer carries no type, so handing out any
    // other subobject would give the host the wrong function table.
    addRef();
    *obj = as;
    return kResultOk;
  }

 private:
  // Starts at 1: the creator holds the first reference and must release it, as createInstance does
  // after its query.
  std::atomic<std::uint32_t> refs_{1};
};

// One side of a separate pair as a connection point; the host's connect and disconnect are logged.
template <typename Self>
class ConnectionPoint : public IConnectionPoint {
 public:
  // The peer is neither stored nor referenced, so connecting does not affect the lifetime of
  // either side. A null peer is logged too, then refused.
  tresult connect(IConnectionPoint* other) override {
    record("%s.connect;", Self::TAG);
    return other ? kResultOk : kInvalidArgument;
  }
  tresult disconnect(IConnectionPoint*) override {
    record("%s.disconnect;", Self::TAG);
    return kResultOk;
  }
  tresult notify(IMessage*) override { return kResultOk; }

 protected:
  ~ConnectionPoint() = default;
};

// The audio half: gain (twice the normalized value) applied to the first bus; with no input
// bus it writes 0.25 everywhere.
struct Processor {
  // Must be set before the host makes any bus or latency call; the constructors of Component and
  // Single do so.
  const Behaviour* behaviour;
  // The default of 0.5 is unity gain, since the applied factor is twice this value.
  double gain_normalized = 0.5;
  // Takes the parameter changes first, then renders. That order lets a block without any output
  // bus still update the gain, and applies a new gain to the whole block that carried it.
  tresult process(ProcessData& data) {
    int n = 0;
    if (data.inputParameterChanges) {
      for (std::int32_t q = 0; q < data.inputParameterChanges->getParameterCount(); ++q) {
        IParamValueQueue* queue = data.inputParameterChanges->getParameterData(q);
        if (!queue) continue;
        // These values stay for a queue that is empty or whose last point cannot be read, so a
        // test sees offset -1 and value -1 for it.
        std::int32_t offset = -1;
        ParamValue v = -1;
        const std::int32_t points = queue->getPointCount();
        // Only the last point counts, with no ramp: points of 0.25 at offset 0 and 0.75 at offset
        // 64 give a factor of 1.5 from the first sample on. The point is read before the id is
        // compared because queues of other parameters are recorded too.
        if (points > 0 && queue->getPoint(points - 1, offset, v) == kResultOk && queue->getParameterId() == GAIN_PARAM)
          gain_normalized = v;
        // Queues past the 128th are not recorded, but a gain change among them has already been
        // applied above.
        if (n < 128) seen[n++] = {queue->getParameterId(), points, offset, v};
      }
    }
    // Stored before the early returns so that failed blocks and blocks without outputs report
    // their queues. A block without changes stores 0, which replaces the count of the block
    // before.
    seen_count.store(n);
    if (fail_process.load()) return kResultFalse;
    if (data.numOutputs < 1) return kResultOk;
    AudioBusBuffers& out = data.outputs[0];
    if (data.numInputs < 1) {
      for (std::int32_t c = 0; c < out.numChannels; ++c)
        for (std::int32_t i = 0; i < data.numSamples; ++i) out.channelBuffers32[c][i] = 0.25f;
      return kResultOk;
    }
    const auto gain = static_cast<float>(gain_normalized * 2.0);
    const AudioBusBuffers& in = data.inputs[0];
    // The smaller channel count bounds the loop, so a mono output takes input channel 0 alone.
    // Each sample is read before the same position is written, so input and output may share a
    // buffer.
    for (std::int32_t c = 0; c < out.numChannels && c < in.numChannels; ++c)
      for (std::int32_t i = 0; i < data.numSamples; ++i) out.channelBuffers32[c][i] = in.channelBuffers32[c][i] * gain;
    return kResultOk;
  }
};

// Changes the target only after a full 8-byte read. A null stream, a failed read or a short one
// leaves it as it was, which lets callers pass live state directly. The bytes are the double as it
// lies in memory, matching what the getState methods write.
bool read_double(IBStream* s, double& to) {
  std::int32_t got = 0;
  double v = 0;
  if (!s || s->read(&v, 8, &got) != kResultOk || got != 8) return false;
  to = v;
  return true;
}

// The buses and arrangements of IComponent and IAudioProcessor, with `Processor` processing.
template <typename Self>
class AudioHalf : public IComponent, public IAudioProcessor {
 public:
  tresult setIoMode(std::int32_t) override { return kResultOk; }
  // There are no event buses, so any type but audio gives 0. That also makes getBusInfo reject
  // those types.
  std::int32_t getBusCount(std::int32_t type, std::int32_t dir) override {
    if (type != kAudio) return 0;
    return dir == kInput ? processor.behaviour->inputs : processor.behaviour->outputs;
  }
  tresult getBusInfo(std::int32_t type, std::int32_t dir, std::int32_t index, BusInfo& bus) override {
    if (type != kAudio || index < 0 || index >= getBusCount(type, dir)) return kInvalidArgument;
    bus = BusInfo{};
    bus.mediaType = kAudio;
    bus.direction = dir;
    bus.channelCount = dir == kInput ? 2 : processor.behaviour->output_channels;
    bus.busType = kMain;
    bus.flags = 1;
    return kResultOk;
  }
  tresult getRoutingInfo(RoutingInfo&, RoutingInfo&) override { return kNotImplemented; }
  // Direction and index are logged as given and not checked against the bus counts.
  tresult activateBus(std::int32_t, std::int32_t dir, std::int32_t index, TBool state) override {
    record("%s.activateBus(%d,%d,%d);", Self::TAG, dir, index, state);
    return kResultOk;
  }
  tresult setActive(TBool state) override {
    record("%s.setActive(%d);", Self::TAG, state);
    return kResultOk;
  }
  // Nothing is stored: the answer depends only on the behaviour row and the arrangements offered
  // in this call.
  tresult setBusArrangements(SpeakerArrangement* ins, std::int32_t numIns, SpeakerArrangement* outs,
                             std::int32_t numOuts) override {
    // The log shows one arrangement, the first input's, or the first output's when there is no
    // input. Stereo in and out on a separate component gives "c.setBusArrangements(3,1,1);".
    const SpeakerArrangement offered = numIns > 0 ? ins[0] : numOuts > 0 ? outs[0] : 0;
    record("%s.setBusArrangements(%llx,%d,%d);", Self::TAG, static_cast<unsigned long long>(offered), numIns, numOuts);
    const SpeakerArrangement a = processor.behaviour->accepts;
    if (a == NONE) return kResultFalse;
    if (a == ANY) return kResultOk;
    // With a specific arrangement each bus on both sides must match. For the stereo-only class,
    // 0x3 in and 0x1 out is refused by the output loop.
    for (std::int32_t i = 0; i < numIns; ++i)
      if (ins[i] != a) return kResultFalse;
    for (std::int32_t i = 0; i < numOuts; ++i)
      if (outs[i] != a) return kResultFalse;
    return kResultOk;
  }
  tresult getBusArrangement(std::int32_t, std::int32_t, SpeakerArrangement& arr) override {
    arr = 0x3;
    return kResultOk;
  }
  // Processing touches only channelBuffers32, so 64-bit samples have to be refused here.
  tresult canProcessSampleSize(std::int32_t size) override { return size == kSample32 ? kResultOk : kResultFalse; }
  std::uint32_t getLatencySamples() override { return processor.behaviour->latency; }
  // The setup is logged but not kept; process goes by the sample count of each block.
  tresult setupProcessing(ProcessSetup& setup) override {
    record("%s.setupProcessing(%d,%d,%d,%g);", Self::TAG, setup.processMode, setup.symbolicSampleSize,
           setup.maxSamplesPerBlock, setup.sampleRate);
    return kResultOk;
  }
  tresult setProcessing(TBool state) override {
    record("%s.setProcessing(%d);", Self::TAG, state);
    return kResultOk;
  }
  // Not logged: record formats text into an unlocked buffer shared with the host's other calls,
  // which may come from another thread.
  tresult process(ProcessData& data) override { return processor.process(data); }
  std::uint32_t getTailSamples() override { return 0; }

 protected:
  ~AudioHalf() = default;
  Processor processor;
};

// The editor view. Attached, it registers its display connection and a 10 ms timer with the
// frame's run loop and handles its window's events from either callback; the timer also makes
// the resize a test asks for, through the frame, on the thread the run loop serves.
tavrin::test_plugins::EditorProbe editor_probe;
std::atomic<int> fd_calls{0};
std::atomic<int> timer_calls{0};
std::atomic<unsigned long> fd_thread{0};
std::atomic<unsigned long> timer_thread{0};
// Both halves travel in one atomic, so the timer cannot pair the width of one request with the
// height of another.
std::atomic<std::uint64_t> wanted_size{0};  // width << 32 | height, 0 when none
std::atomic<bool> refuse_attach{false};

// One reference count covers all three interfaces, so references the run loop takes on the
// handlers also keep the view alive.
class View final : public IPlugView, public linux_ui::IEventHandler, public linux_ui::ITimerHandler {
 public:
  View() { live_objects.fetch_add(1); }
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  tresult queryInterface(const TUID query, void** obj) override {
    // FUnknown is reached through IPlugView because the object has more than one interface base;
    // always using the same one gives a steady identity pointer.
    if (iid_equal(query, FUnknown::iid) || iid_equal(query, IPlugView::iid))
      return hand(static_cast<IPlugView*>(this), obj);
    if (iid_equal(query, linux_ui::IEventHandler::iid)) return hand(static_cast<linux_ui::IEventHandler*>(this), obj);
    if (iid_equal(query, linux_ui::ITimerHandler::iid)) return hand(static_cast<linux_ui::ITimerHandler*>(this), obj);
    *obj = nullptr;
    return kNoInterface;
  }
  std::uint32_t addRef() override { return ++refs_; }
  std::uint32_t release() override {
    const std::uint32_t left = --refs_;
    if (left == 0) {
      delete this;
      live_objects.fetch_sub(1);
    }
    return left;
  }

  tresult isPlatformTypeSupported(FIDString type) override {
    return std::strcmp(type, kPlatformTypeX11EmbedWindowID) == 0 ? kResultOk : kResultFalse;
  }
  // The call is logged before anything can refuse it. The host must have set the frame by now,
  // because the run loop is looked up only here; without one the view still attaches but gets no
  // callbacks.
  tresult attached(void* parent, FIDString type) override {
    record("v.attached;");
    if (refuse_attach.load() || isPlatformTypeSupported(type) != kResultOk || !editor_.open()) return kResultFalse;
    // Uses the size last given to onSize, or 640 by 480 if there was none.
    if (!editor_.attach(reinterpret_cast<std::uintptr_t>(parent), rect_.right - rect_.left, rect_.bottom - rect_.top))
      return kResultFalse;
    if (frame_) {
      void* found = nullptr;
      if (frame_->queryInterface(linux_ui::IRunLoop::iid.bytes, &found) == kResultOk) {
        // The query's reference is kept for as long as the handlers are registered, and removed
        // gives it back.
        run_loop_ = static_cast<linux_ui::IRunLoop*>(found);
        run_loop_->registerEventHandler(this, editor_.fd());
        run_loop_->registerTimer(this, 10);
      }
    }
    return kResultOk;
  }
  // Unregisters both handlers before closing the editor; otherwise the loop could still watch a
  // closed descriptor or call into a closed display. Clearing run_loop_ makes a second call skip
  // the unregistering and the release.
  tresult removed() override {
    record("v.removed;");
    if (run_loop_) {
      run_loop_->unregisterEventHandler(this);
      run_loop_->unregisterTimer(this);
      run_loop_->release();
      run_loop_ = nullptr;
    }
    editor_.close();
    return kResultOk;
  }
  tresult onWheel(float) override { return kResultFalse; }
  tresult onKeyDown(char16, std::int16_t, std::int16_t) override { return kResultFalse; }
  tresult onKeyUp(char16, std::int16_t, std::int16_t) override { return kResultFalse; }
  tresult getSize(ViewRect* size) override {
    if (!size) return kInvalidArgument;
    *size = rect_;
    return kResultOk;
  }
  // The new size is remembered as well as applied, so getSize and a later attach agree with it.
  tresult onSize(ViewRect* size) override {
    if (!size) return kInvalidArgument;
    rect_ = *size;
    editor_.resize(size->right - size->left, size->bottom - size->top);
    return kResultOk;
  }
  tresult onFocus(TBool) override { return kResultOk; }
  tresult setFrame(IPlugFrame* frame) override {
    record("v.setFrame(%d);", frame ? 1 : 0);
    // Kept without a reference, so the frame must stay alive until the host sets another or null.
    frame_ = frame;
    return kResultOk;
  }
  tresult canResize() override { return kResultTrue; }
  tresult checkSizeConstraint(ViewRect*) override { return kResultOk; }

  // The descriptor argument is ignored because the view registers only one.
  void onFDIsSet(int) override {
    fd_thread.store(pthread_self());
    fd_calls.fetch_add(1);
    editor_.pump();
  }
  void onTimer() override {
    timer_thread.store(pthread_self());
    timer_calls.fetch_add(1);
    // An X client library can hold events it has already read from the socket, for which the
    // descriptor no longer signals. Pumping on the timer gives those a turn too.
    editor_.pump();
    // The exchange takes the request and clears it in one step, so it is made once. It runs before
    // the frame is checked, so without a frame the request is used up with no resize.
    if (const std::uint64_t wanted = wanted_size.exchange(0); wanted != 0 && frame_) {
      ViewRect rect{0, 0, static_cast<std::int32_t>(wanted >> 32), static_cast<std::int32_t>(wanted & 0xFFFFFFFF)};
      // rect_ does not change here; it follows when the host answers with onSize.
      frame_->resizeView(this, &rect);
    }
  }

 private:
  // Private so that a view can end only through release.
  ~View() = default;
  template <typename I>
  tresult hand(I* as, void** obj) {
    addRef();
    *obj = as;
    return kResultOk;
  }

  std::atomic<std::uint32_t> refs_{1};
  ViewRect rect_{0, 0, 640, 480};
  IPlugFrame* frame_ = nullptr;
  // Holds a reference while set; non-null only between an attach that found a run loop and
  // removed.
  linux_ui::IRunLoop* run_loop_ = nullptr;
  tavrin::test_plugins::X11Editor editor_{editor_probe};
};

// Parameters: a gain (id 100), a hidden one (101) and a stepped read-only list (102).
template <typename Self>
class EditHalf : public IEditController {
 public:
  // Must agree with the index check and the three arrays in getParameterInfo.
  std::int32_t getParameterCount() override { return 3; }
  tresult getParameterInfo(std::int32_t index, ParameterInfo& info) override {
    if (index < 0 || index > 2) return kInvalidArgument;
    info = ParameterInfo{};
    const char16_t* titles[] = {u"Gain", u"Hidden", u"Mode \u00e9"};
    const ParamID ids[] = {GAIN_PARAM, HIDDEN_PARAM, MODE_PARAM};
    const std::int32_t flags[] = {kCanEdit, kCanEdit | kIsHidden, kIsReadOnly | kIsList};
    info.id = ids[index];
    // Copies without the terminator; the value-initialized info above already has zeros after the
    // title. The accented letter in the third title gives the host a character outside ASCII to
    // convert.
    for (int i = 0; titles[index][i]; ++i) info.title[i] = titles[index][i];
    // Three steps mean four states, 0 to 3. By the usual VST3 conversion the default 0.25 is state
    // 1: 0.25 times 4.
    info.stepCount = index == 2 ? 3 : 0;
    info.defaultNormalizedValue = index == 2 ? 0.25 : 0.5;
    info.flags = flags[index];
    return kResultOk;
  }
  tresult getParamStringByValue(ParamID, ParamValue, String128) override { return kNotImplemented; }
  tresult getParamValueByString(ParamID, char16*, ParamValue&) override { return kNotImplemented; }
  // The plain value is the gain factor that process applies: 0.5 normalized is 1.0 plain.
  // plainParamToNormalized is the inverse, and both treat all ids alike.
  ParamValue normalizedParamToPlain(ParamID, ParamValue v) override { return v * 2.0; }
  ParamValue plainParamToNormalized(ParamID, ParamValue v) override { return v / 2.0; }
  ParamValue getParamNormalized(ParamID id) override { return id == GAIN_PARAM ? edit_value : 0.0; }
  // Logged before the id is checked, so refused calls show as well. Only the controller's copy
  // changes; the processor's gain moves through process or the component's setState.
  tresult setParamNormalized(ParamID id, ParamValue v) override {
    record("%s.setParamNormalized(%u,%g);", Self::TAG, id, v);
    if (id != GAIN_PARAM) return kInvalidArgument;
    edit_value = v;
    return kResultOk;
  }
  // The new handler is referenced before the old one is released, so setting the same handler
  // again cannot drop its last reference in between. Null detaches, and the terminate methods rely
  // on that.
  tresult setComponentHandler(IComponentHandler* h) override {
    record("%s.setComponentHandler(%d);", Self::TAG, h ? 1 : 0);
    if (h) h->addRef();
    if (handler) {
      // Cleared only if it is this controller's own, so one controller's detaching does not take
      // away the handler another received later. It must happen before the release, as
      // last_handler holds no reference itself.
      if (last_handler == handler) last_handler = nullptr;
      handler->release();
    }
    handler = h;
    if (h) last_handler = h;
    return kResultOk;
  }
  // A new view starts with one reference, which passes to the caller. Controllers without an
  // editor answer null for any name.
  IPlugView* createView(FIDString name) override {
    return with_editor && std::strcmp(name, kEditor) == 0 ? new View() : nullptr;
  }

 protected:
  ~EditHalf() = default;
  bool with_editor = false;
  double edit_value = 0.5;
  // Owns one reference, taken in setComponentHandler and given back when the handler is replaced
  // or the controller is terminated.
  IComponentHandler* handler = nullptr;
};

// Null for any id without a row, including controllers and the single-object effect;
// createInstance takes that as the cue to try its other classes.
const Behaviour* behaviour_of(const char* cid) {
  for (const Behaviour& b : BEHAVIOURS)
    if (iid_equal(cid, *b.cid)) return &b;
  return nullptr;
}

// The component of a separate pair. Its state is the normalized gain (8 bytes).
class Component final : public Object<Component, AudioHalf<Component>, ConnectionPoint<Component>> {
 public:
  static constexpr const char* TAG = "c";
  explicit Component(const Behaviour* b) { processor.behaviour = b; }
  tresult queryInterface(const TUID query, void** obj) override {
    if (iid_equal(query, FUnknown::iid) || iid_equal(query, IComponent::iid) || iid_equal(query, IPluginBase::iid))
      return hand(static_cast<IComponent*>(this), obj);
    if (iid_equal(query, IAudioProcessor::iid)) return hand(static_cast<IAudioProcessor*>(this), obj);
    // For the class without a connection point the interface exists in the object but is denied
    // here, so the host sees the same answer as from a component that lacks it.
    if (iid_equal(query, IConnectionPoint::iid) && processor.behaviour->connection_point)
      return hand(static_cast<IConnectionPoint*>(this), obj);
    *obj = nullptr;
    return kNoInterface;
  }
  tresult terminate() override {
    record("c.terminate;");
    return kResultOk;
  }
  tresult getControllerClassId(TUID cid) override {
    // The caller's buffer must hold 16 bytes.
    std::memcpy(cid, processor.behaviour->controller->bytes, 16);
    return kResultOk;
  }
  tresult setState(IBStream* s) override {
    record("c.setState;");
    return read_double(s, processor.gain_normalized) ? kResultOk : kResultFalse;
  }
  tresult getState(IBStream* s) override {
    return s ? s->write(&processor.gain_normalized, 8, nullptr) : kInvalidArgument;
  }

 private:
  // Lets Object::release delete the component through its private destructor.
  template <typename, typename...>
  friend class Object;
  ~Component() = default;
};

// The controller of a separate pair. Its state is the edited gain (8 bytes), except for the
// failing-state class, whose getState fails.
class Controller final : public Object<Controller, EditHalf<Controller>, ConnectionPoint<Controller>> {
 public:
  static constexpr const char* TAG = "e";
  Controller(bool connection_point, bool state_fails, bool editor = false)
      : connection_point_(connection_point), state_fails_(state_fails) {
    with_editor = editor;
  }
  tresult queryInterface(const TUID query, void** obj) override {
    if (iid_equal(query, FUnknown::iid) || iid_equal(query, IEditController::iid) || iid_equal(query, IPluginBase::iid))
      return hand(static_cast<IEditController*>(this), obj);
    if (iid_equal(query, IConnectionPoint::iid) && connection_point_)
      return hand(static_cast<IConnectionPoint*>(this), obj);
    *obj = nullptr;
    return kNoInterface;
  }
  tresult terminate() override {
    record("e.terminate;");
    // Drops the handler's reference, and so the log shows "e.setComponentHandler(0);" straight
    // after "e.terminate;" even when the host made no such call.
    setComponentHandler(nullptr);
    return kResultOk;
  }
  tresult setComponentState(IBStream* s) override {
    // Stays -1 if the stream cannot be read, so the log tells a missing or short component state
    // from a real gain. The value is only logged; edit_value keeps what it had.
    double gain = -1;
    read_double(s, gain);
    record("e.setComponentState(%g);", gain);
    return kResultOk;
  }
  tresult setState(IBStream* s) override {
    record("e.setState;");
    return read_double(s, edit_value) ? kResultOk : kResultFalse;
  }
  tresult getState(IBStream* s) override {
    // Checked before the stream, so the failing class refuses in the same way whatever it is
    // given.
    if (state_fails_) return kResultFalse;
    return s ? s->write(&edit_value, 8, nullptr) : kInvalidArgument;
  }

 private:
  template <typename, typename...>
  friend class Object;
  ~Controller() = default;
  bool connection_point_;
  bool state_fails_;
};

// Component and controller in one object: it names no controller class. One getState serves
// both halves; both give the gain.
class Single final : public Object<Single, AudioHalf<Single>, EditHalf<Single>> {
 public:
  static constexpr const char* TAG = "s";
  Single() { processor.behaviour = &SINGLE_BEHAVIOUR; }
  tresult queryInterface(const TUID query, void** obj) override {
    // Both halves lead to FUnknown and IPluginBase, so the component side is chosen for each. A
    // host reaches the controller side by asking for IEditController.
    if (iid_equal(query, FUnknown::iid) || iid_equal(query, IComponent::iid) || iid_equal(query, IPluginBase::iid))
      return hand(static_cast<IComponent*>(this), obj);
    if (iid_equal(query, IAudioProcessor::iid)) return hand(static_cast<IAudioProcessor*>(this), obj);
    if (iid_equal(query, IEditController::iid)) return hand(static_cast<IEditController*>(this), obj);
    *obj = nullptr;
    return kNoInterface;
  }
  // Serves both halves at once, and releases the handler the controller half may hold.
  tresult terminate() override {
    record("s.terminate;");
    setComponentHandler(nullptr);
    return kResultOk;
  }
  // Tells the host that there is no separate controller class to create.
  tresult getControllerClassId(TUID) override { return kNotImplemented; }
  tresult setState(IBStream* s) override {
    record("s.setState;");
    return read_double(s, processor.gain_normalized) ? kResultOk : kResultFalse;
  }
  tresult getState(IBStream* s) override {
    return s ? s->write(&processor.gain_normalized, 8, nullptr) : kInvalidArgument;
  }
  tresult setComponentState(IBStream*) override {
    record("s.setComponentState;");
    return kResultOk;
  }

 private:
  template <typename, typename...>
  friend class Object;
  ~Single() = default;
};

struct ClassDef {
  const Iid* cid;
  const char* category;
  const char* name;
  const char* sub_categories;
  const char* vendor;
};
// The position in this table is the index the host enumerates by. Being listed does not make a
// class creatable; createInstance decides that on its own. "Instrument|Fx" carries the effect
// category as its second part, while "fx" differs from it in case alone.
const ClassDef classes[] = {
    {&SEPARATE_CID, kVstAudioEffectClass, "TestFx Separate", "Fx|Delay", "Tavrin Tests"},
    {&CONTROLLER_CID, kVstComponentControllerClass, "TestFx Separate Controller", "", "Tavrin Tests"},
    {&SINGLE_CID, kVstAudioEffectClass, "TestFx Single", "Instrument|Fx", ""},
    {&SYNTH_CID, kVstAudioEffectClass, "TestFx Synth", "Instrument", "Tavrin Tests"},
    {&LOWER_CID, kVstAudioEffectClass, "TestFx Lower", "fx", "Tavrin Tests"},
    {&NO_POINT_CID, kVstAudioEffectClass, "TestFx No Connection Point", "Test", "Tavrin Tests"},
    {&STEREO_ONLY_CID, kVstAudioEffectClass, "TestFx Stereo Only", "Test", "Tavrin Tests"},
    {&NO_LAYOUT_CID, kVstAudioEffectClass, "TestFx No Layout", "Test", "Tavrin Tests"},
    {&MONO_OUT_CID, kVstAudioEffectClass, "TestFx Mono Out", "Test", "Tavrin Tests"},
    {&NO_INPUT_CID, kVstAudioEffectClass, "TestFx No Input", "Test", "Tavrin Tests"},
    {&NO_OUTPUT_CID, kVstAudioEffectClass, "TestFx No Output", "Test", "Tavrin Tests"},
    {&STATELESS_CTL_CID, kVstAudioEffectClass, "TestFx Failing Controller State", "Test", "Tavrin Tests"},
    {&NO_POINT_CTL_CID, kVstComponentControllerClass, "TestFx Controller Without Point", "", "Tavrin Tests"},
    {&FAILING_STATE_CTL_CID, kVstComponentControllerClass, "TestFx Failing State Controller", "", "Tavrin Tests"},
};
constexpr std::int32_t CLASS_COUNT = sizeof classes / sizeof classes[0];

// strncpy leaves no terminator when the text fills the space, so the last byte is set by hand. A
// capacity of 4 turns "Tavrin" into "Tav". The capacity must be at least 1.
void copy(char* to, std::size_t capacity, const char* from) {
  std::strncpy(to, from, capacity - 1);
  to[capacity - 1] = '\0';
}

class Factory final : public IPluginFactory2 {
 public:
  tresult queryInterface(const TUID query, void** obj) override {
    if (iid_equal(query, FUnknown::iid) || iid_equal(query, IPluginFactory::iid) || iid_equal(query, IPluginFactory2::iid)) {
      addRef();
      *obj = static_cast<IPluginFactory2*>(this);
      return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
  }
  // A static object: the counts only tell whether the host balanced them.
  std::uint32_t addRef() override { return static_cast<std::uint32_t>(++refs); }
  // Never deletes. The count is signed inside, so one release too many reads as -1 through
  // tavrin_probe_factory_refs, while the host gets 4294967295 back.
  std::uint32_t release() override { return static_cast<std::uint32_t>(--refs); }
  tresult getFactoryInfo(PFactoryInfo* info) override {
    *info = PFactoryInfo{};
    copy(info->vendor, sizeof info->vendor, "Tavrin Tests Factory");
    return kResultOk;
  }
  std::int32_t countClasses() override { return CLASS_COUNT; }
  tresult getClassInfo(std::int32_t index, PClassInfo* info) override {
    if (index < 0 || index >= CLASS_COUNT) return kInvalidArgument;
    fill_basics(classes[index], info);
    return kResultOk;
  }
  // Adds the sub-categories, vendor and versions to what getClassInfo gives. An index out of range
  // leaves the caller's struct untouched.
  tresult getClassInfo2(std::int32_t index, PClassInfo2* info) override {
    if (index < 0 || index >= CLASS_COUNT) return kInvalidArgument;
    const ClassDef& c = classes[index];
    fill_basics(c, info);
    copy(info->subCategories, sizeof info->subCategories, c.sub_categories);
    copy(info->vendor, sizeof info->vendor, c.vendor);
    copy(info->version, sizeof info->version, "1.2.3");
    copy(info->sdkVersion, sizeof info->sdkVersion, "VST 3.7");
    return kResultOk;
  }
  // Both ids are 16 raw bytes despite the string type, so they are compared with iid_equal and not
  // as text.
  tresult createInstance(FIDString cid, FIDString wanted, void** obj) override {
    FUnknown* made = nullptr;
    // The cast picks one interface base, since the object has several paths to FUnknown and a
    // direct conversion would be ambiguous.
    if (const Behaviour* b = behaviour_of(cid)) made = static_cast<IComponent*>(new Component(b));
    else if (iid_equal(cid, CONTROLLER_CID))
      made = static_cast<IEditController*>(new Controller(true, false, true));
    else if (iid_equal(cid, NO_POINT_CTL_CID)) made = static_cast<IEditController*>(new Controller(false, false));
    else if (iid_equal(cid, FAILING_STATE_CTL_CID)) made = static_cast<IEditController*>(new Controller(true, true));
    else if (iid_equal(cid, SINGLE_CID)) made = static_cast<IComponent*>(new Single());
    if (!made) {
      *obj = nullptr;
      return kNoInterface;
    }
    // The object starts with one reference. A successful query makes it two and the release below
    // leaves one for the host; a failed query leaves one, so the release frees the object and
    // nothing leaks.
    const tresult r = made->queryInterface(wanted, obj);
    made->release();
    return r;
  }
  std::atomic<std::int32_t> refs{0};

 private:
  // What PClassInfo and PClassInfo2 share.
  template <typename Info>
  static void fill_basics(const ClassDef& c, Info* info) {
    std::memcpy(info->cid, c.cid->bytes, 16);
    info->cardinality = 0x7FFFFFFF;
    copy(info->category, sizeof info->category, c.category);
    copy(info->name, sizeof info->name, c.name);
  }
};

// Lives as long as the module is loaded, whatever its count says.
Factory factory;

}  // namespace

extern "C" {
__attribute__((visibility("default"))) bool ModuleEntry(void*) {
  // Counted before the result is decided, so a refused entry counts as well.
  entries.fetch_add(1);
  return VARIANT != 1;
}
__attribute__((visibility("default"))) bool ModuleExit() {
  exits.fetch_add(1);
  return true;
}
__attribute__((visibility("default"))) IPluginFactory* GetPluginFactory() {
  // The caller gets a reference of its own and has to release it; with balanced calls the count
  // returns to 0.
  factory.addRef();
  return &factory;
}
__attribute__((visibility("default"))) int tavrin_probe_entries() { return entries.load(); }
__attribute__((visibility("default"))) int tavrin_probe_exits() { return exits.load(); }
__attribute__((visibility("default"))) int tavrin_probe_live_objects() { return live_objects.load(); }
__attribute__((visibility("default"))) int tavrin_probe_factory_refs() { return factory.refs.load(); }
// Points at the live buffer, not a copy: later calls append to it and clearing empties it, so a
// caller that needs the text for longer must copy it.
__attribute__((visibility("default"))) const char* tavrin_probe_calls() { return call_log; }
__attribute__((visibility("default"))) void tavrin_probe_clear_calls() {
  call_log_used = 0;
  call_log[0] = '\0';
}
__attribute__((visibility("default"))) int tavrin_probe_queue_count() { return seen_count.load(); }
// Queue `index` of the last processed block: id, point count, offset and value of its last point.
__attribute__((visibility("default"))) bool tavrin_probe_queue(int index, std::uint32_t* id, int* points, int* offset,
                                                               double* value) {
  // On a bad index the output arguments are left unwritten.
  if (index < 0 || index >= seen_count.load()) return false;
  *id = seen[index].id;
  *points = seen[index].points;
  *offset = seen[index].offset;
  *value = seen[index].value;
  return true;
}
// An edit in the plugin's editor: performEdit on the handler given last; false without one.
__attribute__((visibility("default"))) bool tavrin_probe_perform_edit(std::uint32_t id, double value) {
  // The handler is the one most recently given to any controller, so with several controllers
  // alive the edit goes through the latest.
  if (!last_handler) return false;
  // The edit is bracketed by begin and end, as VST3 expects of a user's gesture, so the host sees
  // one complete change.
  last_handler->beginEdit(id);
  last_handler->performEdit(id, value);
  last_handler->endEdit(id);
  return true;
}
// False means either that no handler is set or that the host did not answer kResultOk.
__attribute__((visibility("default"))) bool tavrin_probe_restart(std::int32_t flags) {
  return last_handler && last_handler->restartComponent(flags) == kResultOk;
}
// Stays in force for all instances until it is called again with false.
__attribute__((visibility("default"))) void tavrin_probe_fail_process(bool fail) { fail_process.store(fail); }
__attribute__((visibility("default"))) const tavrin::test_plugins::EditorProbe* tavrin_probe_editor() {
  return &editor_probe;
}
// The run loop's callbacks so far, and the threads (pthread_self) of the last of each.
__attribute__((visibility("default"))) void tavrin_probe_run_loop(int* fds, int* timers, unsigned long* fd_on,
                                                                  unsigned long* timer_on) {
  *fds = fd_calls.load();
  *timers = timer_calls.load();
  *fd_on = fd_thread.load();
  *timer_on = timer_thread.load();
}
__attribute__((visibility("default"))) void tavrin_probe_refuse_editor(bool refuse) { refuse_attach.store(refuse); }
// The editor asks its frame for this size on its next timer.
__attribute__((visibility("default"))) void tavrin_probe_request_resize(std::uint32_t width, std::uint32_t height) {
  // The shift binds tighter than the or: 800 by 600 is stored as 3435973837400, and onTimer splits
  // it back. There is one slot, so a newer request replaces one not yet taken, and 0 by 0 counts
  // as no request.
  wanted_size.store(std::uint64_t{width} << 32 | height);
}
}
