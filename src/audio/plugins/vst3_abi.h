/*
 * Lets host and plugin modules call each other through plain tables of function pointers. A
 * module's factory describes its classes and creates instances, and queryInterface leads from one
 * interface of an object to another by the 16-byte iid each class carries. Plugins implement the
 * component, processor, controller and view, while the host supplies the streams, parameter
 * queues, handlers and run loop they call back into. Because separately built binaries share these
 * declarations, reordering a method or resizing a field breaks calls without any link error.
 */
#pragma once

// The VST3 COM-style ABI on Linux as this host and its test plugins use it, written from the
// published interface definitions: abstract classes whose pure virtual methods stand in the
// interfaces' exact table order, single inheritance, no virtual destructor (it would add table
// slots; destructors are protected so nobody deletes through an interface). Natural alignment,
// the default calling convention, UTF-16 in char16_t. Layouts are frozen by static_asserts below.

#include <cstddef>
#include <cstdint>

namespace tavrin::vst3 {

using tresult = std::int32_t;
using TBool = std::uint8_t;
using ParamID = std::uint32_t;
using ParamValue = double;
using FIDString = const char*;
using char16 = char16_t;
using String128 = char16[128];
using TUID = char[16];
using SpeakerArrangement = std::uint64_t;

// Result codes with their Linux values.
inline constexpr tresult kNoInterface = -1;
// Shares its value with kResultTrue, so the two cannot be told apart by a caller.
inline constexpr tresult kResultOk = 0;
inline constexpr tresult kResultTrue = 0;
// A refusal that is positive: a test for negative values would miss it, so compare with kResultOk
// or kResultTrue instead.
inline constexpr tresult kResultFalse = 1;
inline constexpr tresult kInvalidArgument = 2;
inline constexpr tresult kNotImplemented = 3;
inline constexpr tresult kOutOfMemory = 6;

// Many of these constants are 0 and all have the same type, so the compiler cannot notice a media
// type and a direction passed in the wrong order.
inline constexpr std::int32_t kAudio = 0;
inline constexpr std::int32_t kInput = 0;
inline constexpr std::int32_t kOutput = 1;
inline constexpr std::int32_t kMain = 0;
inline constexpr std::int32_t kRealtime = 0;
inline constexpr std::int32_t kSample32 = 0;
inline constexpr std::int32_t kIBSeekSet = 0;
inline constexpr std::int32_t kIBSeekCur = 1;
inline constexpr std::int32_t kIBSeekEnd = 2;

// Bits of ParameterInfo::flags, to be tested with a mask because several can be set at once. Bit 2
// has no name here, so a value may hold bits beyond these.
inline constexpr std::int32_t kCanEdit = 1 << 0;
inline constexpr std::int32_t kIsReadOnly = 1 << 1;
inline constexpr std::int32_t kIsList = 1 << 3;
inline constexpr std::int32_t kIsHidden = 1 << 4;
inline constexpr std::int32_t kIsProgramChange = 1 << 15;

// Matched by content against PClassInfo::category, never by address, since the plugin has its own
// copy of the text.
inline constexpr char kVstAudioEffectClass[] = "Audio Module Class";
inline constexpr char kVstComponentControllerClass[] = "Component Controller Class";
inline constexpr char kPlatformTypeX11EmbedWindowID[] = "X11EmbedWindowID";
inline constexpr char kEditor[] = "editor";

// An interface identifier: four 32-bit words, each stored big-endian (the non-COM layout).
struct Iid {
  // Wrapped in a struct because a bare array could not be returned from make_iid.
  char bytes[16];
};

// Shifts by 24, 16, 8 and 0 put the high byte first whatever the machine's byte order: 0x22888DDB
// becomes 22 88 8D DB. Being constexpr, the ids need no initialisation at run time.
constexpr Iid make_iid(std::uint32_t l1, std::uint32_t l2, std::uint32_t l3, std::uint32_t l4) noexcept {
  Iid iid{};
  const std::uint32_t words[4] = {l1, l2, l3, l4};
  for (int w = 0; w < 4; ++w)
    for (int b = 0; b < 4; ++b)
      iid.bytes[w * 4 + b] = static_cast<char>((words[w] >> (24 - 8 * b)) & 0xFFu);
  return iid;
}


// Root of every interface here; its three methods fill table slots 0 to 2. Lifetime is by
// reference count, so an object goes away through release and not through delete.
class FUnknown {
 public:
  static constexpr Iid iid = make_iid(0x00000000, 0x00000000, 0xC0000000, 0x00000046);
  // As a parameter TUID decays to a plain pointer, so nothing checks that 16 bytes are there. On
  // success the object handed out carries a reference that the caller must release.
  virtual tresult queryInterface(const TUID iid, void** obj) = 0;
  virtual std::uint32_t addRef() = 0;
  virtual std::uint32_t release() = 0;

 protected:
  ~FUnknown() = default;
};

class IPluginBase : public FUnknown {
 public:
  static constexpr Iid iid = make_iid(0x22888DDB, 0x156E45AE, 0x8358B348, 0x08190625);
  // Comes before other use of the object and is paired with terminate. The context is the host's
  // object, which the plugin can query for IHostApplication.
  virtual tresult initialize(FUnknown* context) = 0;
  virtual tresult terminate() = 0;

 protected:
  ~IPluginBase() = default;
};

struct PFactoryInfo {
  // Fixed-size text: a field filled to its capacity may lack a terminator, so readers should bound
  // the read by the array size.
  char vendor[64];
  char url[256];
  char email[128];
  std::int32_t flags;
};

struct PClassInfo {
  TUID cid;
  std::int32_t cardinality;
  char category[32];
  char name[64];
};

// Begins with the same 116 bytes as PClassInfo and continues with classFlags, so the shared fields
// sit at the same offsets in both.
struct PClassInfo2 {
  TUID cid;
  std::int32_t cardinality;
  char category[32];
  char name[64];
  std::uint32_t classFlags;
  char subCategories[128];
  char vendor[64];
  char version[64];
  char sdkVersion[64];
};

class IPluginFactory : public FUnknown {
 public:
  static constexpr Iid iid = make_iid(0x7A4D811C, 0x52114A1F, 0xAED9D2EE, 0x0B43BF9F);
  virtual tresult getFactoryInfo(PFactoryInfo* info) = 0;
  virtual std::int32_t countClasses() = 0;
  // Valid indices run from 0 to countClasses() - 1.
  virtual tresult getClassInfo(std::int32_t index, PClassInfo* info) = 0;
  // Both ids are typed as strings but hold 16 raw bytes that may include zeros, so string
  // functions would cut them short.
  virtual tresult createInstance(FIDString cid, FIDString iid, void** obj) = 0;

 protected:
  ~IPluginFactory() = default;
};

class IPluginFactory2 : public IPluginFactory {
 public:
  static constexpr Iid iid = make_iid(0x0007B650, 0xF24B4C0B, 0xA464EDB9, 0xF00B2ABB);
  // Lands in slot 7, after three slots from FUnknown and four from IPluginFactory. A factory may
  // not offer this interface, so ask through queryInterface instead of casting.
  virtual tresult getClassInfo2(std::int32_t index, PClassInfo2* info) = 0;

 protected:
  ~IPluginFactory2() = default;
};

class IBStream : public FUnknown {
 public:
  static constexpr Iid iid = make_iid(0xC3BF6EA2, 0x30994752, 0x9B6BF990, 0x1EE33E9B);
  // The count pointer may be null, so an implementation checks it before writing. Fewer bytes than
  // requested can arrive.
  virtual tresult read(void* buffer, std::int32_t numBytes, std::int32_t* numBytesRead) = 0;
  virtual tresult write(void* buffer, std::int32_t numBytes, std::int32_t* numBytesWritten) = 0;
  // The mode is one of the kIBSeek constants, and the result pointer is optional as well.
  virtual tresult seek(std::int64_t pos, std::int32_t mode, std::int64_t* result) = 0;
  virtual tresult tell(std::int64_t* pos) = 0;

 protected:
  ~IBStream() = default;
};

// Derives from FUnknown and not from IBStream, so a stream that supports it must answer
// queryInterface for both ids.
class ISizeableStream : public FUnknown {
 public:
  static constexpr Iid iid = make_iid(0x04F9549E, 0xE02F4E6E, 0x87E86A87, 0x47F4E17F);
  virtual tresult getStreamSize(std::int64_t& size) = 0;
  virtual tresult setStreamSize(std::int64_t size) = 0;

 protected:
  ~ISizeableStream() = default;
};

class IAttributeList : public FUnknown {
 public:
  static constexpr Iid iid = make_iid(0x1E5F0AEB, 0xCC7F4533, 0xA2544011, 0x38AD5EE4);
  using AttrID = const char*;
  virtual tresult setInt(AttrID id, std::int64_t value) = 0;
  virtual tresult getInt(AttrID id, std::int64_t& value) = 0;
  virtual tresult setFloat(AttrID id, double value) = 0;
  virtual tresult getFloat(AttrID id, double& value) = 0;
  virtual tresult setString(AttrID id, const char16* string) = 0;
  // The size counts bytes, not characters: a String128 buffer is passed as 256.
  virtual tresult getString(AttrID id, char16* string, std::uint32_t sizeInBytes) = 0;
  virtual tresult setBinary(AttrID id, const void* data, std::uint32_t sizeInBytes) = 0;
  // Hands back a pointer to data instead of filling a buffer, so the caller must not free it.
  virtual tresult getBinary(AttrID id, const void*& data, std::uint32_t& sizeInBytes) = 0;

 protected:
  ~IAttributeList() = default;
};

// Carries an id and attributes between component and controller by way of
// IConnectionPoint::notify. Plugins obtain one from IHostApplication::createInstance.
class IMessage : public FUnknown {
 public:
  static constexpr Iid iid = make_iid(0x936F033B, 0xC6C047DB, 0xBB0882F8, 0x13C1E613);
  virtual FIDString getMessageID() = 0;
  virtual void setMessageID(FIDString id) = 0;
  virtual IAttributeList* getAttributes() = 0;

 protected:
  ~IMessage() = default;
};

class IHostApplication : public FUnknown {
 public:
  static constexpr Iid iid = make_iid(0x58E595CC, 0xDB2D4969, 0x8B6AAF8C, 0x36A664E5);
  // The array bound is not enforced on a parameter: an implementation must stay within 128 units,
  // terminator included.
  virtual tresult getName(String128 name) = 0;
  virtual tresult createInstance(TUID cid, TUID iid, void** obj) = 0;

 protected:
  ~IHostApplication() = default;
};

class IComponentHandler : public FUnknown {
 public:
  static constexpr Iid iid = make_iid(0x93A0BEA3, 0x0BD045DB, 0x8E890B0C, 0xC1E46AC6);
  // Opens a gesture that endEdit closes, with any number of performEdit calls between them for the
  // same id.
  virtual tresult beginEdit(ParamID id) = 0;
  virtual tresult performEdit(ParamID id, ParamValue valueNormalized) = 0;
  virtual tresult endEdit(ParamID id) = 0;
  virtual tresult restartComponent(std::int32_t flags) = 0;

 protected:
  ~IComponentHandler() = default;
};

class IConnectionPoint : public FUnknown {
 public:
  static constexpr Iid iid = make_iid(0x70A4156F, 0x6E6E4026, 0x989148BF, 0xAA60D8D1);
  // Links one direction only, so the host connects both objects to each other and later
  // disconnects both.
  virtual tresult connect(IConnectionPoint* other) = 0;
  virtual tresult disconnect(IConnectionPoint* other) = 0;
  virtual tresult notify(IMessage* message) = 0;

 protected:
  ~IConnectionPoint() = default;
};

struct BusInfo {
  std::int32_t mediaType;
  std::int32_t direction;
  std::int32_t channelCount;
  // Starts at offset 12 and takes 256 bytes, which puts busType at 268 without padding.
  String128 name;
  std::int32_t busType;
  std::uint32_t flags;
};

struct RoutingInfo {
  std::int32_t mediaType;
  std::int32_t busIndex;
  std::int32_t channel;
};

class IComponent : public IPluginBase {
 public:
  static constexpr Iid iid = make_iid(0xE831FF31, 0xF2D54301, 0x928EBBEE, 0x25697802);
  // The first slot of its own is 5, after three from FUnknown and two from IPluginBase. The id it
  // writes can be passed to the factory to create a separate controller.
  virtual tresult getControllerClassId(TUID classId) = 0;
  virtual tresult setIoMode(std::int32_t mode) = 0;
  virtual std::int32_t getBusCount(std::int32_t type, std::int32_t dir) = 0;
  virtual tresult getBusInfo(std::int32_t type, std::int32_t dir, std::int32_t index, BusInfo& bus) = 0;
  virtual tresult getRoutingInfo(RoutingInfo& inInfo, RoutingInfo& outInfo) = 0;
  // TBool is a single byte; a wider type here would change the signature that both sides were
  // built against.
  virtual tresult activateBus(std::int32_t type, std::int32_t dir, std::int32_t index, TBool state) = 0;
  virtual tresult setActive(TBool state) = 0;
  virtual tresult setState(IBStream* state) = 0;
  virtual tresult getState(IBStream* state) = 0;

 protected:
  ~IComponent() = default;
};

struct ProcessSetup {
  std::int32_t processMode;
  std::int32_t symbolicSampleSize;
  std::int32_t maxSamplesPerBlock;
  // Three 32-bit fields end at byte 12, but a double aligns to 8, so it sits at 16 and the struct
  // takes 24 bytes.
  double sampleRate;
};

struct AudioBusBuffers {
  std::int32_t numChannels;
  // One bit per channel, lowest bit for channel 0; 64 bits also force four bytes of padding after
  // numChannels.
  std::uint64_t silenceFlags;
  // Both members share the same storage. ProcessData::symbolicSampleSize decides which one is
  // valid, and kSample32 selects channelBuffers32.
  union {
    float** channelBuffers32;
    double** channelBuffers64;
  };
};

// Holds the changes of one parameter within one block, each a sample offset from the block's start
// with a normalized value.
class IParamValueQueue : public FUnknown {
 public:
  static constexpr Iid iid = make_iid(0x01263A18, 0xED074F6F, 0x98C9D356, 0x4686F9BA);
  virtual ParamID getParameterId() = 0;
  virtual std::int32_t getPointCount() = 0;
  virtual tresult getPoint(std::int32_t index, std::int32_t& sampleOffset, ParamValue& value) = 0;
  virtual tresult addPoint(std::int32_t sampleOffset, ParamValue value, std::int32_t& index) = 0;

 protected:
  ~IParamValueQueue() = default;
};

class IParameterChanges : public FUnknown {
 public:
  static constexpr Iid iid = make_iid(0xA4779663, 0x0BB64A56, 0xB44384A8, 0x466FEB9D);
  virtual std::int32_t getParameterCount() = 0;
  virtual IParamValueQueue* getParameterData(std::int32_t index) = 0;
  // The id travels by reference, which is a pointer at the call level; taking it by value would
  // break the call. The new queue's index comes back through the second argument.
  virtual IParamValueQueue* addParameterData(const ParamID& id, std::int32_t& index) = 0;

 protected:
  ~IParameterChanges() = default;
};

struct ProcessData {
  std::int32_t processMode;
  std::int32_t symbolicSampleSize;
  std::int32_t numSamples;
  std::int32_t numInputs;
  std::int32_t numOutputs;
  // Five 32-bit counts end at byte 20 and the pointers align to 8, so this starts at 24. Seven
  // pointers then fill the struct up to 80.
  AudioBusBuffers* inputs;
  AudioBusBuffers* outputs;
  IParameterChanges* inputParameterChanges;
  IParameterChanges* outputParameterChanges;
  // Untyped because the event and context types are not declared in this header; the pointers
  // still have to stand here to keep the layout.
  void* inputEvents;
  void* outputEvents;
  void* processContext;
};

class IAudioProcessor : public FUnknown {
 public:
  static constexpr Iid iid = make_iid(0x42043F99, 0xB7DA453C, 0xA569E79D, 0x9AAEC33D);
  virtual tresult setBusArrangements(SpeakerArrangement* inputs, std::int32_t numIns, SpeakerArrangement* outputs,
                                     std::int32_t numOuts) = 0;
  virtual tresult getBusArrangement(std::int32_t dir, std::int32_t index, SpeakerArrangement& arr) = 0;
  virtual tresult canProcessSampleSize(std::int32_t symbolicSampleSize) = 0;
  virtual std::uint32_t getLatencySamples() = 0;
  // Belongs before IComponent::setActive switches the plugin on, since buffers are sized from
  // maxSamplesPerBlock. setProcessing follows activation.
  virtual tresult setupProcessing(ProcessSetup& setup) = 0;
  virtual tresult setProcessing(TBool state) = 0;
  virtual tresult process(ProcessData& data) = 0;
  virtual std::uint32_t getTailSamples() = 0;

 protected:
  ~IAudioProcessor() = default;
};

struct ParameterInfo {
  ParamID id;
  String128 title;
  String128 shortTitle;
  String128 units;
  // Counts steps, not values: 0 means continuous, and 3 gives the four normalized values 0, 1/3,
  // 2/3 and 1.
  std::int32_t stepCount;
  ParamValue defaultNormalizedValue;
  std::int32_t unitId;
  std::int32_t flags;
};

// Holds edges and not a size: the width is right - left and the height bottom - top.
struct ViewRect {
  std::int32_t left;
  std::int32_t top;
  std::int32_t right;
  std::int32_t bottom;
};

// Frame and view refer to each other, so one of them has to be declared ahead.
class IPlugView;

class IPlugFrame : public FUnknown {
 public:
  static constexpr Iid iid = make_iid(0x367FAF01, 0xAFA94693, 0x8D4DA2A0, 0xED0882A3);
  // Called by the plugin to ask for a new size; the host answers by resizing its window and
  // calling onSize on the view.
  virtual tresult resizeView(IPlugView* view, ViewRect* newSize) = 0;

 protected:
  ~IPlugFrame() = default;
};

class IPlugView : public FUnknown {
 public:
  static constexpr Iid iid = make_iid(0x5BC32507, 0xD06049EA, 0xA6151B52, 0x2B755B29);
  virtual tresult isPlatformTypeSupported(FIDString type) = 0;
  // For kPlatformTypeX11EmbedWindowID the parent is an X11 window id carried in the pointer, not
  // an address to dereference.
  virtual tresult attached(void* parent, FIDString type) = 0;
  virtual tresult removed() = 0;
  virtual tresult onWheel(float distance) = 0;
  virtual tresult onKeyDown(char16 key, std::int16_t keyCode, std::int16_t modifiers) = 0;
  virtual tresult onKeyUp(char16 key, std::int16_t keyCode, std::int16_t modifiers) = 0;
  virtual tresult getSize(ViewRect* size) = 0;
  virtual tresult onSize(ViewRect* newSize) = 0;
  virtual tresult onFocus(TBool state) = 0;
  virtual tresult setFrame(IPlugFrame* frame) = 0;
  virtual tresult canResize() = 0;
  // Adjusts the rectangle in place to a size the view accepts, so read it again after the call.
  virtual tresult checkSizeConstraint(ViewRect* rect) = 0;

 protected:
  ~IPlugView() = default;
};

class IEditController : public IPluginBase {
 public:
  static constexpr Iid iid = make_iid(0xDCD7BBE3, 0x7742448D, 0xA874AACC, 0x979C759E);
  // Takes the state written by the component, so that the controller shows the same values;
  // setState is for the controller's own data.
  virtual tresult setComponentState(IBStream* state) = 0;
  virtual tresult setState(IBStream* state) = 0;
  virtual tresult getState(IBStream* state) = 0;
  virtual std::int32_t getParameterCount() = 0;
  virtual tresult getParameterInfo(std::int32_t paramIndex, ParameterInfo& info) = 0;
  virtual tresult getParamStringByValue(ParamID id, ParamValue valueNormalized, String128 string) = 0;
  virtual tresult getParamValueByString(ParamID id, char16* string, ParamValue& valueNormalized) = 0;
  // Normalized values lie in 0 to 1, and this pair converts to and from the plugin's own units.
  virtual ParamValue normalizedParamToPlain(ParamID id, ParamValue valueNormalized) = 0;
  virtual ParamValue plainParamToNormalized(ParamID id, ParamValue plainValue) = 0;
  virtual ParamValue getParamNormalized(ParamID id) = 0;
  virtual tresult setParamNormalized(ParamID id, ParamValue value) = 0;
  virtual tresult setComponentHandler(IComponentHandler* handler) = 0;
  // Returns a new view with a reference for the caller to release, or null when there is none. The
  // editor is requested with kEditor.
  virtual IPlugView* createView(FIDString name) = 0;

 protected:
  ~IEditController() = default;
};

namespace linux_ui {

class IEventHandler : public FUnknown {
 public:
  static constexpr Iid iid = make_iid(0x561E65C9, 0x13A0496F, 0x813A2C35, 0x654D7983);
  virtual void onFDIsSet(int fd) = 0;

 protected:
  ~IEventHandler() = default;
};

class ITimerHandler : public FUnknown {
 public:
  static constexpr Iid iid = make_iid(0x10BDD94F, 0x41424774, 0x821FAD8F, 0xECA72CA9);
  virtual void onTimer() = 0;

 protected:
  ~ITimerHandler() = default;
};

// Lets a plugin use the host's event loop on Linux instead of running its own. Handlers are called
// back until they are unregistered, so they must stay alive until then.
class IRunLoop : public FUnknown {
 public:
  static constexpr Iid iid = make_iid(0x18C35366, 0x97764F1A, 0x9C5B8385, 0x7A871389);
  virtual tresult registerEventHandler(IEventHandler* handler, int fd) = 0;
  virtual tresult unregisterEventHandler(IEventHandler* handler) = 0;
  virtual tresult registerTimer(ITimerHandler* handler, std::uint64_t milliseconds) = 0;
  virtual tresult unregisterTimer(ITimerHandler* handler) = 0;

 protected:
  ~IRunLoop() = default;
};

}  // namespace linux_ui

// The module's exports.
using ModuleEntryFn = bool (*)(void* library_handle);
using ModuleExitFn = bool (*)();
using GetPluginFactoryFn = IPluginFactory* (*)();

// Compares all 16 bytes and does not stop at zero, because ids contain zero bytes: FUnknown's
// begins with eight of them. The first argument must point to 16 readable bytes.
inline bool iid_equal(const char* a, const Iid& b) noexcept {
  for (int i = 0; i < 16; ++i)
    if (a[i] != b.bytes[i]) return false;
  return true;
}

// 64 + 256 + 128 + 4 = 452. A compiler that inserted padding would stop here instead of misreading
// plugin data.
static_assert(sizeof(PFactoryInfo) == 452);
static_assert(sizeof(PClassInfo) == 116 && offsetof(PClassInfo, category) == 20 && offsetof(PClassInfo, name) == 52);
static_assert(sizeof(PClassInfo2) == 440 && offsetof(PClassInfo2, classFlags) == 116 &&
              offsetof(PClassInfo2, subCategories) == 120 && offsetof(PClassInfo2, vendor) == 248 &&
              offsetof(PClassInfo2, version) == 312 && offsetof(PClassInfo2, sdkVersion) == 376);
static_assert(sizeof(BusInfo) == 276 && offsetof(BusInfo, name) == 12 && offsetof(BusInfo, busType) == 268);
// The id and three 256-byte strings reach 772 and stepCount ends at 776, a multiple of 8, so the
// double follows without a gap.
static_assert(sizeof(ParameterInfo) == 792 && offsetof(ParameterInfo, title) == 4 &&
              offsetof(ParameterInfo, stepCount) == 772 && offsetof(ParameterInfo, defaultNormalizedValue) == 776 &&
              offsetof(ParameterInfo, flags) == 788);
static_assert(sizeof(ProcessSetup) == 24 && offsetof(ProcessSetup, sampleRate) == 16);
static_assert(sizeof(AudioBusBuffers) == 24 && offsetof(AudioBusBuffers, silenceFlags) == 8 &&
              offsetof(AudioBusBuffers, channelBuffers32) == 16);
static_assert(sizeof(ProcessData) == 80 && offsetof(ProcessData, inputs) == 24 &&
              offsetof(ProcessData, inputParameterChanges) == 40 && offsetof(ProcessData, processContext) == 72);
static_assert(sizeof(ViewRect) == 16);
static_assert(sizeof(TUID) == 16 && sizeof(String128) == 256);
// One table pointer per interface object, no hidden destructor slots.
static_assert(sizeof(FUnknown) == sizeof(void*) && sizeof(IEditController) == sizeof(void*));

}  // namespace tavrin::vst3
