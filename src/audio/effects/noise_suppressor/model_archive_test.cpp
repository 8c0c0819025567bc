/*
 * Packs small tar archives in memory with libarchive and passes them to load_model_archive, then
 * compares the members that come back or the text of the error. good_members is the starting
 * point: most failing cases edit a copy of it, repack it with make_archive and expect the message
 * for that edit. Later tests carry on to engine creation and the effect node, where a well-formed
 * archive still ends in an error because the build cannot run the networks.
 */
#include "audio/effects/noise_suppressor/model_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "audio/effects/noise_suppressor/engine_factory.h"
#include "audio/effects/noise_suppressor/noise_suppressor.h"
#include "logs/capture.h"

namespace tavrin::audio::effects::noise_suppressor {
namespace {

// The failing cases edit this text by exact match through replaced, so the spacing of the
// hop_size, df_order and conv_lookahead lines must stay in step with their search strings.
const std::string GOOD_CONFIG =
    "[train]\nseed = 42\n\n[df]\nsr = 48000\nfft_size = 960\nhop_size = 480\nnb_erb = 32\nnb_df = 96\n"
    "norm_tau = 1\nlsnr_max = 35\nlsnr_min = -15\nmin_nb_erb_freqs = 2\ndf_order = 5\ndf_lookahead = 2\n"
    "pad_mode = input_specf\n\n[deepfilternet]\nconv_lookahead = 2\nconv_ch = 64\n";

// A tar of `members` (name -> content), gzip-compressed unless told otherwise.
std::vector<std::byte> make_archive(const std::map<std::string, std::string>& members, bool gzip = true) {
  // libarchive writes straight into this fixed 1 MiB buffer, which does not grow, so members have
  // to stay small.
  std::vector<std::byte> out(1 << 20);
  std::size_t used = 0;
  archive* a = archive_write_new();
  // Filter and format have to be chosen before the archive is opened. Without the filter the
  // result is the bare tar that the "plain tar" case needs.
  if (gzip) archive_write_add_filter_gzip(a);
  archive_write_set_format_ustar(a);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const auto& [name, content] : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    // A tar header comes before its data and states the length, so the size must be set before the
    // header is written.
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_write_header(a, e);
    archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  }
  // Closing flushes the compressor and writes the end of the archive, so used is final only after
  // it and the buffer is trimmed afterwards.
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

std::map<std::string, std::string> good_members() {
  return {{"DeepFilterNet3/enc.onnx", "enc-bytes"},
          {"DeepFilterNet3/erb_dec.onnx", "erb-bytes"},
          {"DeepFilterNet3/df_dec.onnx", "df-bytes"},
          {"DeepFilterNet3/config.ini", GOOD_CONFIG}};
}

// Changes the first match only. If from is absent, find gives npos and replace throws, so a stale
// search string fails the test loudly.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

TEST(ModelArchive, AGoodArchiveYieldsItsFourMembers) {
  const auto model = load_model_archive(make_archive(good_members()));
  ASSERT_TRUE(model.has_value()) << model.error();
  EXPECT_EQ(model->encoder.size(), 9u);
  EXPECT_EQ(model->erb_decoder.size(), 9u);
  EXPECT_EQ(model->df_decoder.size(), 8u);
  EXPECT_EQ(model->config, GOOD_CONFIG);
}

TEST(ModelArchive, RefusesWhatIsNotTheModelsShape) {
  struct Case {
    const char* name;
    std::vector<std::byte> bytes;
    std::string error;
  };
  auto missing = good_members();
  missing.erase("DeepFilterNet3/df_dec.onnx");
  auto wrong_hop = good_members();
  wrong_hop["DeepFilterNet3/config.ini"] = replaced(GOOD_CONFIG, "hop_size = 480", "hop_size = 512");
  auto no_lookahead = good_members();
  no_lookahead["DeepFilterNet3/config.ini"] = replaced(GOOD_CONFIG, "conv_lookahead = 2\n", "");
  auto wrong_order = good_members();
  // A word instead of a number gets the same message as a wrong number, with the text quoted as it
  // was found.
  wrong_order["DeepFilterNet3/config.ini"] = replaced(GOOD_CONFIG, "df_order = 5", "df_order = five");
  const std::vector<Case> cases = {
      {"missing member", make_archive(missing), "model archive: df_dec.onnx is missing"},
      {"wrong config value", make_archive(wrong_hop),
       "model archive: config.ini: df.hop_size is \"512\", this engine needs 480"},
      {"missing config key", make_archive(no_lookahead),
       "model archive: config.ini has no deepfilternet.conv_lookahead"},
      {"unreadable config value", make_archive(wrong_order),
       "model archive: config.ini: df.df_order is \"five\", this engine needs 5"},
      {"plain tar", make_archive(good_members(), false), "model archive: not gzip-compressed"},
      {"empty", {}, "model archive: empty"},
  };
  for (const auto& c : cases) {
    const auto model = load_model_archive(c.bytes);
    ASSERT_FALSE(model.has_value()) << c.name;
    EXPECT_EQ(model.error(), c.error) << c.name;
  }
  // 0x5a repeated is not a gzip header. Only the common prefix of the message is checked here.
  const std::vector<std::byte> garbage(300, std::byte{0x5a});
  const auto model = load_model_archive(garbage);
  ASSERT_FALSE(model.has_value());
  EXPECT_TRUE(model.error().starts_with("model archive: ")) << model.error();
}

TEST(ModelArchive, AGoodArchiveStillFailsInitWithoutAnInferenceEngineAndTheNodePassesAudio) {
  const auto archive = make_archive(good_members());
  const auto engine = create_engine_from(archive, EngineParams{});
  ASSERT_FALSE(engine.has_value());
  EXPECT_EQ(engine.error(), "dfn3 engine: enc.onnx: this build has no inference engine to run the model's networks");

  // The capture must exist before from_state, because the failure is logged while the worker is
  // being built.
  logs::Capture logs;
  graph::NoiseSuppressorData data;
  data.attenuation_limit_db = 30.0f;
  auto effect =
      NoiseSuppressorEffect::from_state(NoiseSuppressorEffect::controls_from(data), 48000, false,
                                        [&](const EngineParams& p) { return create_engine_from(archive, p); });
  EXPECT_EQ(effect.form(), NoiseSuppressorEffect::Form::PassThrough);
  EXPECT_TRUE(
      logs.has("NoiseSuppressor model init failed: dfn3 engine: enc.onnx: this build has no inference "
               "engine to run the model's networks"));
}

TEST(ModelArchive, TheBuildsEngineFollowsWhetherAnArchiveIsEmbedded) {
  // Which branch runs depends on the build: with no archive the estimator is created, with one the
  // archive loads but the engine is refused.
  if (embedded_model_archive().empty()) {
    EXPECT_STREQ(engine_description(), "statistical estimator");
    EXPECT_TRUE(create_engine(EngineParams{}).has_value());
  } else {
    EXPECT_STREQ(engine_description(), "DeepFilterNet 3 model (networks not runnable in this build)");
    EXPECT_TRUE(load_model_archive(embedded_model_archive()).has_value());
    EXPECT_FALSE(create_engine(EngineParams{}).has_value());
  }
}

}  // namespace
}  // namespace tavrin::audio::effects::noise_suppressor
