/*
 * Exercises the host objects through the calls a plugin would make, checking result codes, output
 * values and reference counts. Stream tests run as one sequence on a single object, so each
 * expectation depends on the position and contents left by the steps before it. Where an output
 * must stay untouched or be overwritten, it is first given a marker value. Objects are released by
 * hand where the count is under test, and mostly through a smart pointer elsewhere.
 */
#include "audio/plugins/vst3_com.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace tavrin::audio::plugins::vst3_com {
namespace {

using namespace vst3;

// Lets unique_ptr give up its reference with release instead of delete, as the objects'
// destructors are private. The pointer takes over the count of 1 that create returns, so no addRef
// is needed.
struct Releaser {
  void operator()(FUnknown* u) const { u->release(); }
};

// Starts from 4 bytes and follows the position through reads, seeks, a gap and a resize.
TEST(MemoryStream, ReadWriteSeekTable) {
  MemoryStream* s = MemoryStream::create(std::vector<std::uint8_t>{1, 2, 3, 4});
  std::uint8_t buf[8] = {};
  std::int32_t n = -1;
  std::int64_t pos = -1;

  EXPECT_EQ(s->read(buf, 3, &n), kResultOk);
  EXPECT_EQ(n, 3);
  // Only one byte is left after position 3, so asking for 8 succeeds with a count of 1; a short
  // read is not an error.
  EXPECT_EQ(s->read(buf, 8, &n), kResultOk);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(buf[0], 4);
  EXPECT_EQ(s->read(nullptr, 1, &n), kInvalidArgument);
  EXPECT_EQ(s->read(buf, -1, &n), kInvalidArgument);

  // Seeking past the end, then writing, leaves a gap of zeros.
  EXPECT_EQ(s->seek(2, kIBSeekEnd, &pos), kResultOk);
  // The end is 4, and 4 + 2 = 6.
  EXPECT_EQ(pos, 6);
  std::uint8_t nine = 9;
  // Writing at 6 grows the stream from 4 to 7 bytes: indexes 4 and 5 become zero and the 9 lands
  // at index 6.
  EXPECT_EQ(s->write(&nine, 1, &n), kResultOk);
  EXPECT_EQ(s->data(), (std::vector<std::uint8_t>{1, 2, 3, 4, 0, 0, 9}));
  EXPECT_EQ(s->tell(&pos), kResultOk);
  EXPECT_EQ(pos, 7);
  EXPECT_EQ(s->tell(nullptr), kInvalidArgument);

  // 7 - 8 would be -1, so the seek is refused and the position stays 7.
  EXPECT_EQ(s->seek(-8, kIBSeekCur, &pos), kInvalidArgument);
  EXPECT_EQ(s->position(), 7);
  // 3 matches none of the three seek modes.
  EXPECT_EQ(s->seek(0, 3, &pos), kInvalidArgument);
  // The result pointer is optional; the position still moves to 7 - 2 = 5.
  EXPECT_EQ(s->seek(-2, kIBSeekCur, nullptr), kResultOk);
  EXPECT_EQ(s->position(), 5);

  // A read from beyond the end reads nothing and pulls the position back to the end.
  EXPECT_EQ(s->seek(100, kIBSeekSet, &pos), kResultOk);
  EXPECT_EQ(s->read(buf, 4, &n), kResultOk);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(s->position(), 7);

  std::int64_t size = 0;
  EXPECT_EQ(s->getStreamSize(size), kResultOk);
  EXPECT_EQ(size, 7);
  // Shrinking drops the tail but leaves the position at 7, now 5 past the end.
  EXPECT_EQ(s->setStreamSize(2), kResultOk);
  EXPECT_EQ(s->data(), (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(s->position(), 7) << "the position is not changed";
  EXPECT_EQ(s->setStreamSize(-1), kInvalidArgument);
  EXPECT_EQ(s->release(), 0u);
}

// Tells apart the two ways a write can be too large: an end that does not fit in 64 bits is an
// invalid argument, while one that fits but exceeds MAX_SIZE is out of memory.
TEST(MemoryStream, OverflowIsInvalidAndHugeGrowthIsOutOfMemory) {
  MemoryStream* s = MemoryStream::create();
  std::int64_t pos = 0;
  std::uint8_t byte = 1;
  // Seeking saturates at the largest position; writing there would overflow.
  EXPECT_EQ(s->seek(std::numeric_limits<std::int64_t>::max(), kIBSeekSet, &pos), kResultOk);
  EXPECT_EQ(s->seek(10, kIBSeekCur, &pos), kResultOk);
  EXPECT_EQ(pos, std::numeric_limits<std::int64_t>::max());
  // The position is already the maximum, so adding one byte would overflow, and the write is
  // refused before any growth is tried.
  EXPECT_EQ(s->write(&byte, 1, nullptr), kInvalidArgument);
  EXPECT_EQ(s->seek(std::int64_t{1} << 40, kIBSeekSet, &pos), kResultOk);
  // 2^40 + 1 fits in 64 bits but is above the limit of 2^30.
  EXPECT_EQ(s->write(&byte, 1, nullptr), kOutOfMemory);
  EXPECT_EQ(s->setStreamSize(std::int64_t{1} << 40), kOutOfMemory);
  // None of the refused calls may have changed the contents.
  EXPECT_TRUE(s->data().empty());
  s->release();
}

// Follows one count through both interfaces: 1 on creation, 2 after the query, 3 after addRef, 2
// after release.
TEST(MemoryStream, InterfacesShareOneCount) {
  IBStream* s = vst3_host::stream(std::vector<std::uint8_t>{});
  void* obj = nullptr;
  ASSERT_EQ(s->queryInterface(ISizeableStream::iid.bytes, &obj), kResultOk);
  auto* sizeable = static_cast<ISizeableStream*>(obj);
  EXPECT_EQ(sizeable->addRef(), 3u);
  EXPECT_EQ(s->release(), 2u);
  // Asking for FUnknown through the second interface must return the same address as the stream
  // pointer. It also adds a reference, so the count is 3 again and three releases follow.
  ASSERT_EQ(sizeable->queryInterface(FUnknown::iid.bytes, &obj), kResultOk);
  EXPECT_EQ(obj, static_cast<void*>(s));
  obj = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(s->queryInterface(IMessage::iid.bytes, &obj), kNoInterface);
  EXPECT_EQ(obj, reinterpret_cast<void*>(0x1)) << "left untouched";
  EXPECT_EQ(sizeable->release(), 2u);
  EXPECT_EQ(sizeable->release(), 1u);
  EXPECT_EQ(s->release(), 0u);
}

// Reuses the id "a" to show that a value can be read only as the kind last stored, and that a
// failed get leaves the variable alone.
TEST(AttributeList, KindsReplaceAndReadBack) {
  std::unique_ptr<IAttributeList, Releaser> list(AttributeList::create());
  std::int64_t i = 7;
  double f = 0;
  char16_t text[4] = {u'x', u'x', u'x', u'x'};
  EXPECT_EQ(list->getInt("a", i), kResultFalse);
  EXPECT_EQ(i, 7);
  EXPECT_EQ(list->setInt("a", -5), kResultOk);
  EXPECT_EQ(list->getInt("a", i), kResultOk);
  EXPECT_EQ(i, -5);
  EXPECT_EQ(list->getFloat("a", f), kResultFalse) << "another kind";
  EXPECT_EQ(list->setFloat("a", 2.5), kResultOk);
  EXPECT_EQ(list->getInt("a", i), kResultFalse) << "replaced by a float";
  EXPECT_EQ(list->getFloat("a", f), kResultOk);
  EXPECT_EQ(f, 2.5);

  EXPECT_EQ(list->setString("s", u"hello"), kResultOk);
  // The buffer is 8 bytes, or 4 units, which leaves room for 3 characters and the terminator.
  EXPECT_EQ(list->getString("s", text, sizeof text), kResultOk);
  EXPECT_EQ(std::u16string(text), u"hel") << "cut to the buffer, terminated";
  EXPECT_EQ(list->setString("s", nullptr), kInvalidArgument);
  EXPECT_EQ(list->setInt(nullptr, 1), kInvalidArgument);

  const std::uint8_t blob[3] = {1, 2, 3};
  EXPECT_EQ(list->setBinary("b", blob, 3), kResultOk);
  const void* data = nullptr;
  std::uint32_t size = 0;
  EXPECT_EQ(list->getBinary("b", data, size), kResultOk);
  ASSERT_EQ(size, 3u);
  EXPECT_EQ(std::memcmp(data, blob, 3), 0);
  EXPECT_NE(data, static_cast<const void*>(blob)) << "a copy is stored";
  // An empty value is still an entry: it reads back with kResultOk and size 0, unlike a missing
  // id.
  EXPECT_EQ(list->setBinary("e", blob, 0), kResultOk);
  EXPECT_EQ(list->getBinary("e", data, size), kResultOk);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(list->getBinary("missing", data, size), kResultFalse);
}

TEST(Message, IdAndOwnAttributes) {
  std::unique_ptr<IMessage, Releaser> m(Message::create());
  // The returned pointer refers to the message's own string, so it is fetched again after each
  // change.
  EXPECT_STREQ(m->getMessageID(), "");
  m->setMessageID("hello");
  EXPECT_STREQ(m->getMessageID(), "hello");
  m->setMessageID(nullptr);
  EXPECT_STREQ(m->getMessageID(), "");
  // getAttributes adds no reference. The list belongs to the message, which releases it on
  // destruction, so the test must not.
  IAttributeList* a = m->getAttributes();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->setInt("k", 1), kResultOk);
  EXPECT_EQ(m->getAttributes(), a);
}

TEST(HostApplication, NameAndCreatableClasses) {
  std::unique_ptr<IHostApplication, Releaser> host(HostApplication::create());
  String128 name;
  // Filled with a marker so that the zero found at index 127 can only come from getName.
  std::fill(std::begin(name), std::end(name), u'?');
  EXPECT_EQ(host->getName(name), kResultOk);
  EXPECT_EQ(std::u16string(name), u"Tavrin");
  EXPECT_EQ(name[127], u'\0');
  EXPECT_EQ(host->getName(nullptr), kInvalidArgument);

  // TUID is an array and createInstance takes it as non-const, so the ids are copied into writable
  // arrays.
  TUID message_cid, list_cid, other_cid, any_iid;
  std::memcpy(message_cid, IMessage::iid.bytes, 16);
  std::memcpy(list_cid, IAttributeList::iid.bytes, 16);
  std::memcpy(other_cid, IBStream::iid.bytes, 16);
  std::memcpy(any_iid, FUnknown::iid.bytes, 16);
  void* obj = nullptr;
  ASSERT_EQ(host->createInstance(message_cid, any_iid, &obj), kResultOk);
  auto* message = static_cast<IMessage*>(obj);
  message->setMessageID("x");
  // A count of 0 after one release shows that the object was handed over with exactly one
  // reference.
  EXPECT_EQ(message->release(), 0u);
  ASSERT_EQ(host->createInstance(list_cid, any_iid, &obj), kResultOk);
  EXPECT_EQ(static_cast<IAttributeList*>(obj)->release(), 0u);
  // A non-null marker proves that the failed call itself clears the pointer.
  obj = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(host->createInstance(other_cid, any_iid, &obj), kNotImplemented);
  EXPECT_EQ(obj, nullptr);
  EXPECT_EQ(host->createInstance(nullptr, any_iid, &obj), kInvalidArgument);
}

// The handler owns and destroys its listener, so the records go to vectors held by the test, which
// can still be read through their own names.
struct Recorder final : EditListener {
  std::vector<std::pair<std::uint32_t, double>>* edits;
  std::vector<std::int32_t>* restarts;
  Recorder(std::vector<std::pair<std::uint32_t, double>>* e, std::vector<std::int32_t>* r) : edits(e), restarts(r) {}
  void param_edited(std::uint32_t id, double value) override { edits->emplace_back(id, value); }
  void restart(std::int32_t flags) override { restarts->push_back(flags); }
};

TEST(ComponentHandler, PassesEditsAndRestartsToItsListener) {
  // Declared before the handler so that they outlive the listener pointing to them.
  std::vector<std::pair<std::uint32_t, double>> edits;
  std::vector<std::int32_t> restarts;
  std::unique_ptr<IComponentHandler, Releaser> handler(
      ComponentHandler::create(std::make_unique<Recorder>(&edits, &restarts)));
  // beginEdit and endEdit succeed without reaching the listener, so only performEdit adds a
  // record.
  EXPECT_EQ(handler->beginEdit(4), kResultOk);
  EXPECT_EQ(handler->performEdit(4, 0.75), kResultOk);
  EXPECT_EQ(handler->endEdit(4), kResultOk);
  EXPECT_EQ(handler->restartComponent(0x10), kResultOk);
  EXPECT_EQ(edits, (std::vector<std::pair<std::uint32_t, double>>{{4, 0.75}}));
  EXPECT_EQ(restarts, (std::vector<std::int32_t>{0x10}));
}

TEST(Utf16, UnpairedSurrogatesBecomeReplacementCharacters) {
  // D83D and DE00 form a pair: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, four bytes in UTF-8. D800
  // is followed by a plain letter and DC00 has no high half before it, so each becomes U+FFFD,
  // which is EF BF BD.
  const char16_t units[] = {u'A', 0xD83D, 0xDE00, 0xD800, u'B', 0xDC00};
  // The literal is split before the letter B because B is also a hex digit and would be read as
  // part of the \xBD escape.
  EXPECT_EQ(vst3_host::utf16(units), "A\xF0\x9F\x98\x80\xEF\xBF\xBD" "B\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tavrin::audio::plugins::vst3_com
