// The PNG writer (encode_rgba_png) and the decoder entry (decode_png), checked against
// Pillow and pngcheck as independent decoders and writers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cua/screen.h"
#include "process.h"
#include "screen_testing.h"

namespace {

using screen_testing::Image;

// Lists chunk names, IHDR fields and each row's filter type byte, reading the file with
// Python's struct and zlib only.
constexpr const char* kPngAnatomy = R"PY(
import struct, sys, zlib
data = open(sys.argv[1], 'rb').read()
assert data[:8] == b'\x89PNG\r\n\x1a\n'
pos, names, idat = 8, [], b''
while pos < len(data):
    n, = struct.unpack('>I', data[pos:pos + 4])
    t = data[pos + 4:pos + 8]
    body = data[pos + 8:pos + 8 + n]
    crc, = struct.unpack('>I', data[pos + 8 + n:pos + 12 + n])
    assert zlib.crc32(t + body) & 0xffffffff == crc
    names.append(t.decode())
    if t == b'IHDR':
        w, h, depth, ctype, comp, filt, inter = struct.unpack('>IIBBBBB', body)
    if t == b'IDAT':
        idat += body
    pos += 12 + n
raw = zlib.decompress(idat)
stride = 1 + w * 4
assert len(raw) == h * stride
print(','.join(names))
print(w, h, depth, ctype, comp, filt, inter)
print(''.join(str(raw[y * stride]) for y in range(h)))
)PY";

// Opens every (png, raw RGBA, width, height) quadruple with Pillow and compares pixels.
constexpr const char* kPillowCheck = R"PY(
import sys
from PIL import Image
a = sys.argv[1:]
for i in range(0, len(a), 4):
    im = Image.open(a[i])
    im.load()
    assert im.mode == 'RGBA', (a[i], im.mode)
    assert im.size == (int(a[i + 2]), int(a[i + 3])), (a[i], im.size)
    assert im.tobytes() == open(a[i + 1], 'rb').read(), a[i]
    print('ok')
)PY";

std::vector<Image> encoder_samples() {
  std::vector<Image> samples;
  samples.push_back(Image(1, 1, 10, 200, 30, 255));
  samples.push_back(screen_testing::noise_image(3, 2, 1, true));
  samples.push_back(screen_testing::noise_image(5, 7, 2, true));  // rows shorter than one SIMD block
  samples.push_back(screen_testing::noise_image(97, 33, 3, true));
  samples.push_back(screen_testing::ui_image(300, 200, 4));
  samples.push_back(Image(64, 64, 0, 0, 0, 0));  // fully transparent black
  return samples;
}

TEST(PngEncode, RoundTripsThroughTheProjectsDecoder) {
  for (const Image& img : encoder_samples()) {
    SCOPED_TRACE(std::to_string(img.width) + "x" + std::to_string(img.height));
    auto png = cua::encode_rgba_png(img.rgba, img.width, img.height);
    ASSERT_TRUE(png.has_value());
    auto decoded = cua::decode_png(*png);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(decoded->width, img.width);
    EXPECT_EQ(decoded->height, img.height);
    EXPECT_EQ(decoded->pixels, img.rgba);
  }
}

TEST(PngEncode, PillowAndPngcheckReadEveryFileTheWriterMakes) {
  testlib::TempDir dir;
  std::vector<std::string> args;
  std::vector<std::string> files;
  int n = 0;
  for (const Image& img : encoder_samples()) {
    const std::string base = dir.path() + "/sample" + std::to_string(n++);
    screen_testing::write_file(base + ".png", screen_testing::encode(img));
    screen_testing::write_file(base + ".rgba", img.rgba);
    args.insert(args.end(), {base + ".png", base + ".rgba", std::to_string(img.width), std::to_string(img.height)});
    files.push_back(base + ".png");
  }
  std::string all_ok;
  for (int i = 0; i < n; ++i) all_ok += "ok\n";
  EXPECT_EQ(screen_testing::python(kPillowCheck, args), all_ok);
  const testlib::RunResult check = testlib::run("/usr/bin/pngcheck", files);
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
}

TEST(PngEncode, WritesOnlyHeaderDataAndEndAs8BitRgbaNonInterlaced) {
  testlib::TempDir dir;
  const std::string path = dir.path() + "/ui.png";
  screen_testing::write_file(path, screen_testing::encode(screen_testing::ui_image(120, 50, 9)));
  const auto lines = screen_testing::python(kPngAnatomy, {path});
  EXPECT_EQ(lines.substr(0, lines.find('\n')), "IHDR,IDAT,IEND");
  EXPECT_NE(lines.find("\n120 50 8 6 0 0 0\n"), std::string::npos) << lines;
}

// Each case is a two-row image; the second row's filter must be the adaptive choice:
// the smallest sum of |filtered byte as signed|, the lowest filter type on ties.
struct FilterCase {
  const char* name;
  std::vector<std::uint8_t> row0;  // grey levels, one per pixel (R = G = B = A)
  std::vector<std::uint8_t> row1;
  char expected_row0;
  char expected_row1;
};

TEST(PngEncode, ChoosesTheFilterWithTheSmallestSignedSumPerRow) {
  const std::vector<FilterCase> cases = {
      // Row 0 has a zero row above it: Paeth equals Sub there, and the tie goes to Sub.
      // An identical row 1 is all zeros under Up (and Paeth): the tie goes to Up.
      {"constant rows", {10, 10, 10, 10, 10, 10}, {10, 10, 10, 10, 10, 10}, '1', '2'},
      // Alternating 0/2: every filter makes the sums larger, so None stays.
      {"none wins", {0, 2, 0, 2, 0, 2}, {2, 0, 2, 0, 2, 0}, '0', '0'},
      // Row 1 follows (left + up) / 2 exactly: Average filters to zeros.
      {"average wins", {200, 200, 200, 200, 200, 200}, {100, 150, 175, 187, 193, 196}, '1', '3'},
      // Row 1 copies the pixel above on the left and the one on its left after the step:
      // Paeth predicts both, Sub and Up each miss one part.
      {"paeth wins", {50, 50, 50, 50, 50, 50}, {50, 50, 50, 90, 90, 90}, '1', '4'},
      // A row equal to the one above except one pixel: Up wins.
      {"up wins", {0, 90, 3, 200, 17, 60}, {0, 90, 3, 201, 17, 60}, '0', '2'},
  };
  testlib::TempDir dir;
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.name);
    Image img(static_cast<std::uint32_t>(c.row0.size()), 2, 0, 0, 0);
    for (std::uint32_t x = 0; x < img.width; ++x) {
      img.set(x, 0, c.row0[x], c.row0[x], c.row0[x], c.row0[x]);
      img.set(x, 1, c.row1[x], c.row1[x], c.row1[x], c.row1[x]);
    }
    const std::string path = dir.path() + "/filter.png";
    screen_testing::write_file(path, screen_testing::encode(img));
    const std::string out = screen_testing::python(kPngAnatomy, {path});
    const std::string filters = out.substr(out.rfind('\n', out.size() - 2) + 1);
    const std::string expected = {c.expected_row0, c.expected_row1, '\n'};
    EXPECT_EQ(filters, expected);
  }
}

TEST(PngEncode, RejectsBadDimensionsAndBuffersAsEncodeErrors) {
  const std::vector<std::uint8_t> four(4, 0);
  auto zero_width = cua::encode_rgba_png({}, 0, 5);
  ASSERT_FALSE(zero_width.has_value());
  EXPECT_EQ(zero_width.error().kind, cua::ScreenError::Kind::Encode);
  EXPECT_TRUE(zero_width.error().display().starts_with("png encode failed: ")) << zero_width.error().display();

  auto short_buffer = cua::encode_rgba_png(four, 2, 1);
  ASSERT_FALSE(short_buffer.has_value());
  EXPECT_EQ(short_buffer.error().kind, cua::ScreenError::Kind::Encode);

  auto long_buffer = cua::encode_rgba_png(std::vector<std::uint8_t>(12, 0), 1, 2);
  ASSERT_FALSE(long_buffer.has_value());
  EXPECT_EQ(long_buffer.error().kind, cua::ScreenError::Kind::Encode);

  // A huge size with a small buffer is refused before any working memory is taken.
  auto huge = cua::encode_rgba_png(four, 100000, 100000);
  ASSERT_FALSE(huge.has_value());
  EXPECT_NE(huge.error().message.find("pixel buffer"), std::string::npos) << huge.error().message;

  EXPECT_TRUE(cua::encode_rgba_png(four, 1, 1).has_value());
}

// Files in every layout a system tool may write: Pillow writes the common ones, a small
// hand-written writer (struct + zlib) the 16-bit, sub-byte and interlaced ones. The
// expected RGBA is Pillow's conversion, or computed in Python for the hand-written files
// (16-bit samples keep their high byte).
constexpr const char* kVariants = R"PY(
import struct, sys, zlib
from PIL import Image
d = sys.argv[1]
W, H = 37, 23
px = [((x * 7 + y * 3) % 256, (x * y) % 256, (255 - x * 5) % 256, (x * 11 + y * 13) % 256)
      for y in range(H) for x in range(W)]
rgba = Image.new('RGBA', (W, H))
rgba.putdata(px)
def save(name, im, **kw):
    im.save(d + '/' + name + '.png', **kw)
    open(d + '/' + name + '.rgba', 'wb').write(Image.open(d + '/' + name + '.png').convert('RGBA').tobytes())
    print(name)
save('pillow_rgba8', rgba)
save('pillow_rgb8', rgba.convert('RGB'))
save('pillow_rgb8_trns', rgba.convert('RGB'), transparency=px[5][:3])
save('pillow_grey8', rgba.convert('L'))
save('pillow_greyalpha8', rgba.convert('LA'))
pal = rgba.convert('RGB').quantize(40)
save('pillow_palette_trns', pal, transparency=3)
save('pillow_palette4', rgba.convert('RGB').quantize(12), bits=4)
save('pillow_rgba8_level9', rgba, compress_level=9)

def chunk(t, body):
    return struct.pack('>I', len(body)) + t + body + struct.pack('>I', zlib.crc32(t + body) & 0xffffffff)
ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]
def write(name, depth, ctype, interlace, samples, channels, expected, split_idat=False):
    def pack_row(xs, y):
        vals = [v for x in xs for v in samples(x, y)]
        if depth == 16:
            return b''.join(struct.pack('>H', v) for v in vals)
        if depth == 8:
            return bytes(vals)
        per = 8 // depth
        out = bytearray()
        for i in range(0, len(vals), per):
            b = 0
            for j, v in enumerate(vals[i:i + per]):
                b |= v << (8 - depth * (j + 1))
            out.append(b)
        return bytes(out)
    raw = b''
    passes = ADAM7 if interlace else [(0, 0, 1, 1)]
    for (x0, y0, dx, dy) in passes:
        xs = list(range(x0, W, dx))
        if not xs:
            continue
        for y in range(y0, H, dy):
            raw += b'\x00' + pack_row(xs, y)
    z = zlib.compress(raw, 6)
    ihdr = struct.pack('>IIBBBBB', W, H, depth, ctype, 0, 0, interlace)
    idat = [z[:len(z) // 2], z[len(z) // 2:]] if split_idat else [z]
    data = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', ihdr) + b''.join(chunk(b'IDAT', p) for p in idat) + chunk(b'IEND', b'')
    open(d + '/' + name + '.png', 'wb').write(data)
    open(d + '/' + name + '.rgba', 'wb').write(bytes(v for y in range(H) for x in range(W) for v in expected(x, y)))
    print(name)
s16 = lambda x, y, c: (x * 1999 + y * 777 + c * 12345) % 65536
write('rgba16', 16, 6, 0, lambda x, y: [s16(x, y, c) for c in range(4)], 4,
      lambda x, y: [s16(x, y, c) >> 8 for c in range(4)])
write('rgb16_interlaced', 16, 2, 1, lambda x, y: [s16(x, y, c) for c in range(3)], 3,
      lambda x, y: [s16(x, y, c) >> 8 for c in range(3)] + [255])
write('grey16', 16, 0, 0, lambda x, y: [s16(x, y, 0)], 1, lambda x, y: [s16(x, y, 0) >> 8] * 3 + [255])
write('greyalpha16', 16, 4, 0, lambda x, y: [s16(x, y, 0), s16(x, y, 1)], 2,
      lambda x, y: [s16(x, y, 0) >> 8] * 3 + [s16(x, y, 1) >> 8])
write('grey1', 1, 0, 0, lambda x, y: [(x + y) % 2], 1, lambda x, y: [255 * ((x + y) % 2)] * 3 + [255])
write('grey2_interlaced', 2, 0, 1, lambda x, y: [(x * y) % 4], 1, lambda x, y: [85 * ((x * y) % 4)] * 3 + [255])
write('rgba8_interlaced', 8, 6, 1, lambda x, y: list(px[y * W + x]), 4, lambda x, y: list(px[y * W + x]))
write('rgb8_interlaced', 8, 2, 1, lambda x, y: list(px[y * W + x][:3]), 3, lambda x, y: list(px[y * W + x][:3]) + [255])
write('rgba8_split_idat', 8, 6, 0, lambda x, y: list(px[y * W + x]), 4, lambda x, y: list(px[y * W + x]), True)
write('rgb8_split_idat', 8, 2, 0, lambda x, y: list(px[y * W + x][:3]), 3, lambda x, y: list(px[y * W + x][:3]) + [255], True)
)PY";

TEST(PngDecode, DecodesEveryLayoutToTheSameRgbaAsAnIndependentDecoder) {
  testlib::TempDir dir;
  const auto names = screen_testing::python(kVariants, {dir.path()});
  int count = 0;
  std::size_t start = 0;
  while (start < names.size()) {
    const std::size_t end = names.find('\n', start);
    const std::string name = names.substr(start, end - start);
    start = end + 1;
    SCOPED_TRACE(name);
    ++count;
    const auto png = screen_testing::read_file(dir.path() + "/" + name + ".png");
    const auto expected = screen_testing::read_file(dir.path() + "/" + name + ".rgba");
    auto decoded = cua::decode_png(png);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(decoded->width, 37u);
    EXPECT_EQ(decoded->height, 23u);
    EXPECT_EQ(decoded->pixels, expected);
  }
  EXPECT_EQ(count, 18);
}

std::uint32_t get_u32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

void put_u32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 24);
  b[at + 1] = static_cast<std::uint8_t>(v >> 16);
  b[at + 2] = static_cast<std::uint8_t>(v >> 8);
  b[at + 3] = static_cast<std::uint8_t>(v);
}

// CRC-32 (PNG's), bit by bit: the tests' own, independent of the library's.
std::uint32_t crc32(const std::uint8_t* p, std::size_t n) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return c ^ 0xFFFFFFFFu;
}

// Rewrites the IHDR size of an encoded file (fixing its CRC).
std::vector<std::uint8_t> with_header_size(std::vector<std::uint8_t> png, std::uint32_t w, std::uint32_t h) {
  put_u32(png, 16, w);
  put_u32(png, 20, h);
  put_u32(png, 29, crc32(png.data() + 12, 17));
  return png;
}

TEST(PngDecode, ReportsWhyBytesAreNotADecodableImage) {
  const auto good = screen_testing::encode(screen_testing::noise_image(40, 30, 5));
  ASSERT_TRUE(cua::decode_png(good).has_value());
  const std::size_t idat_data = 8 + 25 + 8;
  const std::uint32_t idat_len = get_u32(good, 33);

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  cases.push_back({"text", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}});
  cases.push_back({"signature only", std::vector<std::uint8_t>(good.begin(), good.begin() + 8)});
  cases.push_back({"cut in the image data", std::vector<std::uint8_t>(good.begin(), good.begin() + 100)});
  {
    auto bad_crc = good;
    bad_crc[idat_data + idat_len] ^= 0xFF;
    cases.push_back({"IDAT CRC", bad_crc});
  }
  {
    auto bad_zlib = good;
    for (std::size_t i = idat_data + 2; i < idat_data + 40; ++i) bad_zlib[i] ^= 0x5A;
    put_u32(bad_zlib, idat_data + idat_len, crc32(bad_zlib.data() + idat_data - 4, idat_len + 4));
    cases.push_back({"corrupt deflate stream", bad_zlib});
  }
  cases.push_back({"header larger than the data", with_header_size(good, 40, 31)});
  cases.push_back({"zero width", with_header_size(good, 0, 30)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = cua::decode_png(c.bytes);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_FALSE(decoded.error().empty());
    // The check that keeps no image fails the same way.
    const auto checked = cua::check_png(c.bytes);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), decoded.error());
  }
  EXPECT_EQ(cua::check_png(good), (cua::ImageSize{40, 30}));
}

TEST(PngDecode, RefusesImagesBeyondThe512MiBLimitBeforeAllocating) {
  const auto good = screen_testing::encode(screen_testing::noise_image(4, 4, 6));
  // 16384 x 8193 x 4 = 536,936,448 bytes: 65,536 over the limit.
  auto over = cua::decode_png(with_header_size(good, 16384, 8193));
  ASSERT_FALSE(over.has_value());
  EXPECT_NE(over.error().find("536870912"), std::string::npos) << over.error();
  // 4096 x 4096 x 4 is within the limit: it fails only because the data is too short.
  auto within = cua::decode_png(with_header_size(good, 4096, 4096));
  ASSERT_FALSE(within.has_value());
  EXPECT_EQ(within.error().find("536870912"), std::string::npos) << within.error();
}

}  // namespace
