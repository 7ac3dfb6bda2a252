// Images large enough to be compressed in strips on every core: one valid
// zlib stream for every decoder, within a percent of the one-thread size, the
// same bytes whichever thread encodes; and the model view made from captured
// pixels equal to the one made by decoding their PNG.
#include <libdeflate.h>
#include <spng.h>

#include <memory>
#include <random>
#include <thread>

#include "screen/deflate_join.h"
#include "screen/zlib_codec.h"
#include "screen_testing.h"

namespace {

using screen_testing::Image;
namespace s = cua::screen;

// Filtered bytes of an image: a row is its filter byte and four bytes a pixel.
std::size_t filtered_size(std::uint32_t w, std::uint32_t h) { return std::size_t{h} * (1 + std::size_t{w} * 4); }

// A second decoder that shares no code with the project's own. It returns an empty vector on any
// failure, so a comparison with the expected pixels then fails without separate error handling.
std::vector<std::uint8_t> spng_decode(const std::vector<std::uint8_t>& png) {
  spng_ctx* ctx = spng_ctx_new(0);
  std::vector<std::uint8_t> out;
  std::size_t size = 0;
  // The buffer must be set before the size can be asked for, because spng reads the header from
  // it.
  if (spng_set_png_buffer(ctx, png.data(), png.size()) == 0 && spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size) == 0) {
    out.resize(size);
    if (spng_decode_image(ctx, out.data(), size, SPNG_FMT_RGBA8, 0) != 0) out.clear();
  }
  spng_ctx_free(ctx);
  return out;
}

// The zlib stream inside a PNG the writer made (one IDAT chunk).
std::vector<std::uint8_t> idat_of(const std::vector<std::uint8_t>& png) {
  // Skips the 8-byte signature and the 25-byte IHDR chunk (length 4, type 4, data 13, CRC 4),
  // landing on the length of the IDAT chunk. Its data starts 8 bytes later, after length and type.
  // A chunk written between the two would break this offset.
  const std::size_t at = 8 + 25;
  const std::size_t length = (std::size_t{png[at]} << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3];
  return {png.begin() + static_cast<std::ptrdiff_t>(at + 8), png.begin() + static_cast<std::ptrdiff_t>(at + 8 + length)};
}

struct Case {
  std::string name;
  Image image;
};

// Sizes follow kStripBytes, so the cases stay at the boundaries if that constant changes. A row
// takes 1 + 4 * width bytes: one pixel wide means 5 bytes a row, and 2 * strip / 5 + 3 rows end
// just past two strips. At width 1023 the division rounds down to the most rows that stay below
// two strips; at width 1024 the added row goes just over.
std::vector<Case> strip_boundary_cases() {
  const auto strip = static_cast<std::uint32_t>(s::kStripBytes);
  // Widths whose rows make the filtered data land just around the boundaries.
  return {
      {"one row", screen_testing::ui_image(strip / 2 + 7, 1, 1)},
      {"one pixel wide", screen_testing::noise_image(1, 2 * strip / 5 + 3, 2)},
      {"just below the threshold", screen_testing::ui_image(1023, (2 * strip - 1) / (1 + 4 * 1023), 3)},
      {"two strips and one row", screen_testing::ui_image(1024, (2 * strip) / (1 + 4 * 1024) + 1, 4)},
      {"8K wide", screen_testing::ui_image(8192, 80, 5)},
      {"noise, every filter", screen_testing::noise_image(1500, 600, 6, true)},
      {"UI screenshot", screen_testing::ui_image(1280, 800, 7)},
  };
}

TEST(ParallelPng, StripsJoinIntoOneStreamEveryDecoderReads) {
  testlib::TempDir dir;
  std::vector<std::string> pillow_args;
  std::vector<std::string> files;
  for (const auto& c : strip_boundary_cases()) {
    SCOPED_TRACE(c.name);
    const Image& img = c.image;
    const auto png = screen_testing::encode(img);
    const auto decoded = cua::decode_png(png);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->pixels, img.rgba);
    EXPECT_EQ(spng_decode(png), img.rgba);
    // Against the same filtered rows compressed whole on one thread.
    const auto idat = idat_of(png);
    std::vector<std::uint8_t> filtered(filtered_size(img.width, img.height));
    std::size_t produced = 0;
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    // Recovers the filtered rows from the encoder's own output, so the comparison below measures
    // the cost of splitting into strips and not a different choice of filters.
    ASSERT_EQ(libdeflate_zlib_decompress(d, idat.data(), idat.size(), filtered.data(), filtered.size(), &produced),
              LIBDEFLATE_SUCCESS);
    libdeflate_free_decompressor(d);
    std::vector<std::uint8_t> whole;
    ASSERT_TRUE(s::append_zlib_single(filtered, whole));
    // Below the minimum the encoder must take the one-thread path, byte for byte. Above it, strips
    // may cost 1 %: a 500,000-byte stream may grow to 505,000.
    if (filtered.size() < s::kParallelMinBytes) {
      EXPECT_EQ(idat, whole);
    } else {
      EXPECT_LE(idat.size(), whole.size() + whole.size() / 100) << "over 1 % larger";
    }
    // The number of files so far makes the name unique, so the push_back at the end of the loop
    // must stay.
    const std::string base = dir.path() + "/" + std::to_string(files.size());
    screen_testing::write_file(base + ".png", png);
    screen_testing::write_file(base + ".rgba", img.rgba);
    // Four arguments per image, in the order in which the script below steps through them.
    pillow_args.insert(pillow_args.end(),
                       {base + ".png", base + ".rgba", std::to_string(img.width), std::to_string(img.height)});
    files.push_back(base + ".png");
  }
  const std::string check = R"PY(
import sys
from PIL import Image
a = sys.argv[1:]
for i in range(0, len(a), 4):
    im = Image.open(a[i]); im.load()
    assert im.size == (int(a[i + 2]), int(a[i + 3])) and im.tobytes() == open(a[i + 1], 'rb').read(), a[i]
print('ok')
)PY";
  EXPECT_EQ(screen_testing::python(check, pillow_args), "ok\n");
  const auto pngcheck = testlib::run("/usr/bin/pngcheck", files);
  EXPECT_EQ(pngcheck.exit_code, 0) << pngcheck.out;
}

TEST(ParallelPng, ThreadsEncodingAtOnceGetTheSameBytesAsOneAlone) {
  const std::vector<Image> images{screen_testing::ui_image(1280, 800, 11), screen_testing::noise_image(900, 700, 12),
                                  screen_testing::ui_image(2000, 400, 13)};
  std::vector<std::vector<std::uint8_t>> alone;
  // The reference bytes are made before any thread starts, so no other encoding from this test
  // runs beside them.
  for (const auto& img : images) alone.push_back(screen_testing::encode(img));
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 6; ++t) {
    // t is copied because the loop changes it while the threads run; the rest is shared by
    // reference and stays alive until the joins.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        // Thread 0 takes images 0, 1, 2 and thread 1 takes 1, 2, 0, so different images are
        // encoded side by side, and threads 0 and 3 work on the same one.
        const std::size_t i = static_cast<std::size_t>(t + round) % images.size();
        auto png = cua::encode_rgba_png(images[i].rgba, images[i].width, images[i].height);
        // A refused encode counts as a mismatch too, and is tested first so that an empty result
        // is not dereferenced.
        if (!png || *png != alone[i]) ++mismatches;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// Streams from libdeflate at several levels (stored, fixed and dynamic blocks)
// joined two and three at a time inflate to the concatenated input.
TEST(DeflateJoin, JoinedStreamsInflateToTheConcatenatedInput) {
  // The fixed seed gives the same data on every run, so a failure can be repeated.
  std::mt19937 random(7);
  auto sample = [&](std::size_t n, int alphabet) {
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(random() % alphabet);
    return v;
  };
  for (const int level : {0, 1, 6, 12}) {
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{100}, std::size_t{70'000}}) {
      SCOPED_TRACE("level " + std::to_string(level) + ", " + std::to_string(n) + " bytes");
      // Alphabets of 4, 256 and 2 values range from barely to highly compressible. With n = 0 the
      // parts are 0, 3 and 5 bytes, so an empty stream is joined as well.
      const std::vector<std::vector<std::uint8_t>> parts{sample(n, 4), sample(n / 2 + 3, 256), sample(n + 5, 2)};
      // Owned by a smart pointer because the assertions in the loop can leave the test early.
      const std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> owned(
          libdeflate_alloc_compressor(level), libdeflate_free_compressor);
      libdeflate_compressor* c = owned.get();
      std::vector<std::uint8_t> joined;
      std::vector<std::uint8_t> expected;
      for (std::size_t i = 0; i < parts.size(); ++i) {
        std::vector<std::uint8_t> out(libdeflate_deflate_compress_bound(c, parts[i].size()));
        // The compressor returns 0 when the output does not fit, which the next check catches;
        // even empty input produces a block.
        out.resize(libdeflate_deflate_compress(c, parts[i].data(), parts[i].size(), out.data(), out.size()));
        ASSERT_FALSE(out.empty());
        // A decoder stops at the first block marked final, and blocks may end in the middle of a
        // byte. Each part but the last therefore has to be rewritten to continue and end on a byte
        // boundary, while the last keeps its final block to close the joined stream.
        if (i + 1 < parts.size()) {
          ASSERT_TRUE(s::end_with_sync_flush(out));
        }
        joined.insert(joined.end(), out.begin(), out.end());
        expected.insert(expected.end(), parts[i].begin(), parts[i].end());
      }
      // With one spare byte, output that is one byte too long still inflates and then shows up in
      // the comparison. Cutting to the produced size makes that comparison cover the length too.
      std::vector<std::uint8_t> inflated(expected.size() + 1);
      std::size_t produced = 0;
      libdeflate_decompressor* d = libdeflate_alloc_decompressor();
      EXPECT_EQ(libdeflate_deflate_decompress(d, joined.data(), joined.size(), inflated.data(), inflated.size(),
                                              &produced),
                LIBDEFLATE_SUCCESS);
      libdeflate_free_decompressor(d);
      inflated.resize(produced);
      EXPECT_EQ(inflated, expected);
    }
  }
}

TEST(DeflateJoin, ATruncatedOrForeignStreamIsNotRewritten) {
  std::vector<std::uint8_t> data(5000, 'a');
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  std::vector<std::uint8_t> out(libdeflate_deflate_compress_bound(c, data.size()));
  out.resize(libdeflate_deflate_compress(c, data.data(), data.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  // Half of the stream ends before its final block does, so there is no end to rewrite.
  std::vector<std::uint8_t> cut(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(out.size() / 2));
  EXPECT_FALSE(s::end_with_sync_flush(cut));
  // The low three bits are all set: the final flag, then type 3, which deflate reserves.
  std::vector<std::uint8_t> reserved{0x07, 0x00};  // block type 3
  EXPECT_FALSE(s::end_with_sync_flush(reserved));
  std::vector<std::uint8_t> empty;
  EXPECT_FALSE(s::end_with_sync_flush(empty));
}

TEST(DeflateJoin, ChecksumsCombineAsOneOverTheWhole) {
  const std::string a = "the first part ", b = "and the second, somewhat longer part";
  const auto adler = [](const std::string& t) {
    // Adler-32 starts from 1, so the checksum of empty text is 1. Combining has to count that
    // starting value once, not once per part.
    return libdeflate_adler32(1, t.data(), t.size());
  };
  // Only the length of the second part is needed, so strips can be checksummed separately and
  // merged in order.
  EXPECT_EQ(s::adler32_combine(adler(a), adler(b), b.size()), adler(a + b));
  EXPECT_EQ(s::adler32_combine(adler(a), adler(""), 0), adler(a));
}

TEST(ModelViewFromPixels, EqualsTheOneMadeFromThePngOfTheSamePixels) {
  // With a cap of 1280 the first three cases are resized: the first and third by their point size,
  // the second by the cap to 1280x768. The last stays at 640x400 and takes the pass-through path.
  for (const auto& [w, h, logical_w, logical_h] :
       std::vector<std::tuple<std::uint32_t, std::uint32_t, float, float>>{{2560, 1600, 1280, 800},
                                                                           {1500, 900, 1500, 900},
                                                                           {300, 200, 150, 100},
                                                                           {640, 400, 640, 400}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    const Image img = screen_testing::ui_image(w, h, 21);
    const cua::Frame from_png = screen_testing::frame_of(img, logical_w, logical_h);
    cua::Frame captured = from_png;
    // Without the PNG, the pixels are the only source left, so the checks below cannot fall back
    // on the encoded bytes.
    captured.png.clear();
    captured.pixels = std::make_shared<const cua::RgbaImage>(cua::RgbaImage{img.rgba, w, h});
    EXPECT_EQ(captured.visual_detail_score(), from_png.visual_detail_score());
    EXPECT_EQ(captured.has_large_uniform_content_region(), from_png.has_large_uniform_content_region());
    const auto model = cua::model_view_from_pixels(captured, 1280);
    ASSERT_TRUE(model) << model.error().display();
    const cua::ModelView expected = from_png.prepare_for_model(1280);
    EXPECT_EQ(model->png, expected.png);
    EXPECT_EQ(model->width, expected.width);
    // The frame's own PNG is made only when it is the model image.
    const bool resized = expected.width != w || expected.height != h;
    // In the 640x400 case the call stores the encoded PNG in the frame itself; in the other three
    // the frame's PNG must stay empty.
    EXPECT_EQ(captured.png, resized ? std::vector<std::uint8_t>{} : from_png.png);
  }
}

}  // namespace
