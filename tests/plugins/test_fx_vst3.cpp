// The VST3 test module TestFx: an effect with a separate controller (both halves connect through
// IConnectionPoint), a single-object effect, and two classes the scan must skip (an instrument
// and a lower-case "fx"). Written over the ABI declarations only. Probe functions
// (tavrin_probe_*) report the module's entry and exit counts and the live object count.

#include "audio/plugins/vst3_abi.h"

#include <atomic>
#include <cstdint>
#include <cstring>

using namespace tavrin::vst3;

namespace {

#ifndef TAVRIN_TEST_VST3_VARIANT
#define TAVRIN_TEST_VST3_VARIANT 0
#endif
// 0: the working module; 1: ModuleEntry refuses.
constexpr int VARIANT = TAVRIN_TEST_VST3_VARIANT;

std::atomic<int> entries{0};
std::atomic<int> exits{0};
std::atomic<int> live_objects{0};

constexpr Iid SEPARATE_CID = make_iid(0x01234567, 0x89ABCDEF, 0x01234567, 0x89ABCDEF);
constexpr Iid CONTROLLER_CID = make_iid(0xC0C0C0C0, 0x11112222, 0x33334444, 0x55556666);
constexpr Iid SINGLE_CID = make_iid(0x5151E000, 0x00000000, 0x00000000, 0x00000001);
constexpr Iid SYNTH_CID = make_iid(0x5A5A5A5A, 0x00000000, 0x00000000, 0x00000002);
constexpr Iid LOWER_CID = make_iid(0xF0F0F0F0, 0x00000000, 0x00000000, 0x00000003);

constexpr ParamID GAIN_PARAM = 100;

template <typename Self>
struct Refs {
  std::atomic<std::uint32_t> refs{1};
  Refs() { live_objects.fetch_add(1); }
  std::uint32_t up() { return ++refs; }
  std::uint32_t down() {
    const std::uint32_t left = --refs;
    if (left == 0) {
      delete static_cast<Self*>(this);
      live_objects.fetch_sub(1);
    }
    return left;
  }
};

template <typename I, typename T>
tresult hand(T* self, I* as, void** obj) {
  self->up();
  *obj = as;
  return kResultOk;
}

// The audio half: gain applied to the first bus.
struct Processor {
  double gain_normalized = 0.5;
  tresult process(ProcessData& data) {
    if (data.inputParameterChanges) {
      for (std::int32_t q = 0; q < data.inputParameterChanges->getParameterCount(); ++q) {
        IParamValueQueue* queue = data.inputParameterChanges->getParameterData(q);
        std::int32_t offset = 0;
        ParamValue v = 0;
        if (queue && queue->getParameterId() == GAIN_PARAM && queue->getPointCount() > 0 &&
            queue->getPoint(queue->getPointCount() - 1, offset, v) == kResultOk)
          gain_normalized = v;
      }
    }
    if (data.numInputs < 1 || data.numOutputs < 1) return kResultOk;
    const auto gain = static_cast<float>(gain_normalized * 2.0);
    const AudioBusBuffers& in = data.inputs[0];
    AudioBusBuffers& out = data.outputs[0];
    for (std::int32_t c = 0; c < out.numChannels && c < in.numChannels; ++c)
      for (std::int32_t i = 0; i < data.numSamples; ++i) out.channelBuffers32[c][i] = in.channelBuffers32[c][i] * gain;
    return kResultOk;
  }
};

#define TESTFX_PROCESSOR_METHODS                                                                                     \
  tresult setIoMode(std::int32_t) override { return kResultOk; }                                                     \
  std::int32_t getBusCount(std::int32_t type, std::int32_t) override { return type == kAudio ? 1 : 0; }             \
  tresult getBusInfo(std::int32_t type, std::int32_t dir, std::int32_t index, BusInfo& bus) override {              \
    if (type != kAudio || index != 0) return kInvalidArgument;                                                       \
    bus = BusInfo{};                                                                                                 \
    bus.mediaType = kAudio;                                                                                          \
    bus.direction = dir;                                                                                             \
    bus.channelCount = 2;                                                                                            \
    bus.busType = kMain;                                                                                             \
    bus.flags = 1;                                                                                                   \
    return kResultOk;                                                                                                \
  }                                                                                                                  \
  tresult getRoutingInfo(RoutingInfo&, RoutingInfo&) override { return kNotImplemented; }                           \
  tresult activateBus(std::int32_t, std::int32_t, std::int32_t, TBool) override { return kResultOk; }                \
  tresult setActive(TBool) override { return kResultOk; }                                                            \
  tresult setBusArrangements(SpeakerArrangement*, std::int32_t, SpeakerArrangement*, std::int32_t) override {       \
    return kResultOk;                                                                                                \
  }                                                                                                                  \
  tresult getBusArrangement(std::int32_t, std::int32_t, SpeakerArrangement& arr) override {                          \
    arr = 0x3;                                                                                                       \
    return kResultOk;                                                                                                \
  }                                                                                                                  \
  tresult canProcessSampleSize(std::int32_t size) override { return size == kSample32 ? kResultOk : kResultFalse; } \
  std::uint32_t getLatencySamples() override { return 0; }                                                           \
  tresult setupProcessing(ProcessSetup&) override { return kResultOk; }                                              \
  tresult setProcessing(TBool) override { return kResultOk; }                                                        \
  tresult process(ProcessData& data) override { return processor.process(data); }                                  \
  std::uint32_t getTailSamples() override { return 0; }

#define TESTFX_CONTROLLER_METHODS                                                                                    \
  tresult setComponentState(IBStream*) override { return kResultOk; }                                                \
  std::int32_t getParameterCount() override { return 1; }                                                            \
  tresult getParameterInfo(std::int32_t index, ParameterInfo& info) override {                                       \
    if (index != 0) return kInvalidArgument;                                                                         \
    info = ParameterInfo{};                                                                                          \
    info.id = GAIN_PARAM;                                                                                            \
    const char16_t title[] = u"Gain";                                                                                \
    std::memcpy(info.title, title, sizeof title);                                                                    \
    info.defaultNormalizedValue = 0.5;                                                                               \
    info.flags = kCanEdit;                                                                                           \
    return kResultOk;                                                                                                \
  }                                                                                                                  \
  tresult getParamStringByValue(ParamID, ParamValue, String128) override { return kNotImplemented; }                \
  tresult getParamValueByString(ParamID, char16*, ParamValue&) override { return kNotImplemented; }                 \
  ParamValue normalizedParamToPlain(ParamID, ParamValue v) override { return v * 2.0; }                             \
  ParamValue plainParamToNormalized(ParamID, ParamValue v) override { return v / 2.0; }                             \
  ParamValue getParamNormalized(ParamID id) override { return id == GAIN_PARAM ? edit_value : 0.0; }                 \
  tresult setParamNormalized(ParamID id, ParamValue v) override {                                                    \
    if (id != GAIN_PARAM) return kInvalidArgument;                                                                   \
    edit_value = v;                                                                                                  \
    return kResultOk;                                                                                                \
  }                                                                                                                  \
  tresult setComponentHandler(IComponentHandler* h) override {                                                       \
    if (h) h->addRef();                                                                                              \
    if (handler) handler->release();                                                                                 \
    handler = h;                                                                                                     \
    return kResultOk;                                                                                                \
  }                                                                                                                  \
  IPlugView* createView(FIDString) override { return nullptr; }

// The component of the separate pair.
class Component final : public IComponent, public IAudioProcessor, public IConnectionPoint, public Refs<Component> {
 public:
  tresult queryInterface(const TUID query, void** obj) override {
    if (iid_equal(query, FUnknown::iid) || iid_equal(query, IComponent::iid) || iid_equal(query, IPluginBase::iid))
      return hand(this, static_cast<IComponent*>(this), obj);
    if (iid_equal(query, IAudioProcessor::iid)) return hand(this, static_cast<IAudioProcessor*>(this), obj);
    if (iid_equal(query, IConnectionPoint::iid)) return hand(this, static_cast<IConnectionPoint*>(this), obj);
    *obj = nullptr;
    return kNoInterface;
  }
  std::uint32_t addRef() override { return up(); }
  std::uint32_t release() override { return down(); }
  tresult initialize(FUnknown*) override { return kResultOk; }
  tresult terminate() override { return kResultOk; }
  tresult getControllerClassId(TUID cid) override {
    std::memcpy(cid, CONTROLLER_CID.bytes, 16);
    return kResultOk;
  }
  tresult setState(IBStream* s) override {
    std::int32_t got = 0;
    return s && s->read(&processor.gain_normalized, 8, &got) == kResultOk && got == 8 ? kResultOk : kResultFalse;
  }
  tresult getState(IBStream* s) override {
    return s ? s->write(&processor.gain_normalized, 8, nullptr) : kInvalidArgument;
  }
  TESTFX_PROCESSOR_METHODS
  tresult connect(IConnectionPoint* other) override { return other ? kResultOk : kInvalidArgument; }
  tresult disconnect(IConnectionPoint*) override { return kResultOk; }
  tresult notify(IMessage*) override { return kResultOk; }

 private:
  friend struct Refs<Component>;
  ~Component() = default;
  Processor processor;
};

class Controller final : public IEditController, public IConnectionPoint, public Refs<Controller> {
 public:
  tresult queryInterface(const TUID query, void** obj) override {
    if (iid_equal(query, FUnknown::iid) || iid_equal(query, IEditController::iid) || iid_equal(query, IPluginBase::iid))
      return hand(this, static_cast<IEditController*>(this), obj);
    if (iid_equal(query, IConnectionPoint::iid)) return hand(this, static_cast<IConnectionPoint*>(this), obj);
    *obj = nullptr;
    return kNoInterface;
  }
  std::uint32_t addRef() override { return up(); }
  std::uint32_t release() override { return down(); }
  tresult initialize(FUnknown*) override { return kResultOk; }
  tresult terminate() override {
    setComponentHandler(nullptr);
    return kResultOk;
  }
  tresult setState(IBStream*) override { return kResultOk; }
  tresult getState(IBStream*) override { return kResultOk; }
  TESTFX_CONTROLLER_METHODS
  tresult connect(IConnectionPoint* other) override { return other ? kResultOk : kInvalidArgument; }
  tresult disconnect(IConnectionPoint*) override { return kResultOk; }
  tresult notify(IMessage*) override { return kResultOk; }

 private:
  friend struct Refs<Controller>;
  ~Controller() = default;
  double edit_value = 0.5;
  IComponentHandler* handler = nullptr;
};

// Component and controller in one object: it names no controller class.
class Single final : public IComponent, public IAudioProcessor, public IEditController, public Refs<Single> {
 public:
  tresult queryInterface(const TUID query, void** obj) override {
    if (iid_equal(query, FUnknown::iid) || iid_equal(query, IComponent::iid) || iid_equal(query, IPluginBase::iid))
      return hand(this, static_cast<IComponent*>(this), obj);
    if (iid_equal(query, IAudioProcessor::iid)) return hand(this, static_cast<IAudioProcessor*>(this), obj);
    if (iid_equal(query, IEditController::iid)) return hand(this, static_cast<IEditController*>(this), obj);
    *obj = nullptr;
    return kNoInterface;
  }
  std::uint32_t addRef() override { return up(); }
  std::uint32_t release() override { return down(); }
  tresult initialize(FUnknown*) override { return kResultOk; }
  tresult terminate() override {
    setComponentHandler(nullptr);
    return kResultOk;
  }
  tresult getControllerClassId(TUID) override { return kNotImplemented; }
  tresult setState(IBStream*) override { return kResultOk; }
  tresult getState(IBStream*) override { return kResultOk; }
  TESTFX_PROCESSOR_METHODS
  TESTFX_CONTROLLER_METHODS

 private:
  friend struct Refs<Single>;
  ~Single() = default;
  Processor processor;
  double edit_value = 0.5;
  IComponentHandler* handler = nullptr;
};

struct ClassDef {
  const Iid* cid;
  const char* category;
  const char* name;
  const char* sub_categories;
  const char* vendor;
};
const ClassDef classes[] = {
    {&SEPARATE_CID, kVstAudioEffectClass, "TestFx Separate", "Fx|Delay", "Tavrin Tests"},
    {&CONTROLLER_CID, kVstComponentControllerClass, "TestFx Separate Controller", "", "Tavrin Tests"},
    {&SINGLE_CID, kVstAudioEffectClass, "TestFx Single", "Instrument|Fx", ""},
    {&SYNTH_CID, kVstAudioEffectClass, "TestFx Synth", "Instrument", "Tavrin Tests"},
    {&LOWER_CID, kVstAudioEffectClass, "TestFx Lower", "fx", "Tavrin Tests"},
};
constexpr std::int32_t CLASS_COUNT = sizeof classes / sizeof classes[0];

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
  std::uint32_t release() override { return static_cast<std::uint32_t>(--refs); }
  tresult getFactoryInfo(PFactoryInfo* info) override {
    *info = PFactoryInfo{};
    copy(info->vendor, sizeof info->vendor, "Tavrin Tests Factory");
    return kResultOk;
  }
  std::int32_t countClasses() override { return CLASS_COUNT; }
  tresult getClassInfo(std::int32_t index, PClassInfo* info) override {
    if (index < 0 || index >= CLASS_COUNT) return kInvalidArgument;
    const ClassDef& c = classes[index];
    std::memcpy(info->cid, c.cid->bytes, 16);
    info->cardinality = 0x7FFFFFFF;
    copy(info->category, sizeof info->category, c.category);
    copy(info->name, sizeof info->name, c.name);
    return kResultOk;
  }
  tresult getClassInfo2(std::int32_t index, PClassInfo2* info) override {
    if (index < 0 || index >= CLASS_COUNT) return kInvalidArgument;
    const ClassDef& c = classes[index];
    std::memcpy(info->cid, c.cid->bytes, 16);
    info->cardinality = 0x7FFFFFFF;
    copy(info->category, sizeof info->category, c.category);
    copy(info->name, sizeof info->name, c.name);
    copy(info->subCategories, sizeof info->subCategories, c.sub_categories);
    copy(info->vendor, sizeof info->vendor, c.vendor);
    copy(info->version, sizeof info->version, "1.2.3");
    copy(info->sdkVersion, sizeof info->sdkVersion, "VST 3.7");
    return kResultOk;
  }
  tresult createInstance(FIDString cid, FIDString wanted, void** obj) override {
    FUnknown* made = nullptr;
    if (iid_equal(cid, SEPARATE_CID)) made = static_cast<IComponent*>(new Component());
    else if (iid_equal(cid, CONTROLLER_CID)) made = static_cast<IEditController*>(new Controller());
    else if (iid_equal(cid, SINGLE_CID)) made = static_cast<IComponent*>(new Single());
    if (!made) {
      *obj = nullptr;
      return kNoInterface;
    }
    const tresult r = made->queryInterface(wanted, obj);
    made->release();
    return r;
  }
  std::atomic<std::int32_t> refs{0};
};

Factory factory;

}  // namespace

extern "C" {
__attribute__((visibility("default"))) bool ModuleEntry(void*) {
  entries.fetch_add(1);
  return VARIANT != 1;
}
__attribute__((visibility("default"))) bool ModuleExit() {
  exits.fetch_add(1);
  return true;
}
__attribute__((visibility("default"))) IPluginFactory* GetPluginFactory() {
  factory.addRef();
  return &factory;
}
__attribute__((visibility("default"))) int tavrin_probe_entries() { return entries.load(); }
__attribute__((visibility("default"))) int tavrin_probe_exits() { return exits.load(); }
__attribute__((visibility("default"))) int tavrin_probe_live_objects() { return live_objects.load(); }
__attribute__((visibility("default"))) int tavrin_probe_factory_refs() { return factory.refs.load(); }
}
