#include "laz_items.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "laz_arith.h"

static_assert(std::endian::native == std::endian::little, "the LAZ decoder assumes a little-endian host");

namespace ovpc::laz {
namespace {

// ---------------------------------------------------------------------------------------------
// Small helpers

inline std::uint16_t ld16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline std::uint32_t ld32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline std::uint64_t ld64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void st16(std::uint8_t* p, std::uint16_t v) { std::memcpy(p, &v, 2); }
inline void st32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }
inline void st64(std::uint8_t* p, std::uint64_t v) { std::memcpy(p, &v, 8); }

/// Wraps a sum into 0..255 the way the byte models expect.
inline std::uint8_t fold8(std::int32_t n) { return std::uint8_t(n < 0 ? n + 256 : (n > 255 ? n - 256 : n)); }
inline std::int32_t clamp8(std::int32_t n) { return n < 0 ? 0 : (n > 255 ? 255 : n); }
inline std::uint32_t zero_bit0(std::uint32_t n) { return n & ~1U; }
/// Wrapping 32-bit multiply (the predictions are allowed to overflow).
inline std::int32_t mul32(std::int32_t a, std::int32_t b) { return std::int32_t(std::uint32_t(a) * std::uint32_t(b)); }
inline std::int32_t add32(std::int32_t a, std::int32_t b) { return std::int32_t(std::uint32_t(a) + std::uint32_t(b)); }

/// Bytes a decoder may read past its data before the data counts as damaged: the decoder keeps
/// four bytes of look-ahead, and an empty layer still primes it.
constexpr std::size_t kOverrunSlack = 8;
/// How many points are decoded between checks for an overrun.
constexpr std::uint64_t kCheckEvery = 1024;

// Return-number contexts of the point-wise models (indexed [number of returns][return number]).
constexpr std::uint8_t kReturnMap[8][8] = {
    {15, 14, 13, 12, 11, 10, 9, 8},   {14, 0, 1, 3, 6, 10, 10, 9},     {13, 1, 2, 4, 7, 11, 11, 10},
    {12, 3, 4, 5, 8, 12, 12, 11},     {11, 6, 7, 8, 9, 13, 13, 12},    {10, 10, 11, 12, 13, 14, 14, 13},
    {9, 10, 11, 12, 13, 14, 15, 14},  {8, 9, 10, 11, 12, 13, 14, 15}};
inline std::uint32_t return_level(std::uint32_t n, std::uint32_t r) { return n > r ? n - r : r - n; }

// Return-number contexts of the layered models (indexed [number of returns][return number]).
constexpr std::uint8_t kReturnMap6[16][16] = {
    {0, 1, 2, 3, 4, 5, 3, 4, 4, 5, 5, 5, 5, 5, 5, 5}, {1, 0, 1, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3},
    {2, 1, 2, 4, 4, 4, 4, 4, 4, 4, 4, 3, 3, 3, 3, 3}, {3, 3, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4},
    {4, 3, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4}, {5, 3, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4},
    {3, 3, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4}, {4, 3, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4},
    {4, 3, 4, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4}, {5, 3, 4, 4, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4},
    {5, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4}, {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 4, 4, 4},
    {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 4, 4}, {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 4},
    {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5}, {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5}};
inline std::uint32_t return_level8(std::uint32_t n, std::uint32_t r) { return std::min<std::uint32_t>(return_level(n, r), 7); }

/// Makes a lazily created model ready on first use.
inline SymbolModel& lazy(SymbolModel& m, std::uint32_t symbols) {
  if (!m.ready()) m.init(symbols);
  return m;
}

// ---------------------------------------------------------------------------------------------
// GPS time (shared by GPSTIME11 version 2 and POINT14 version 3, which differ only in codes)

constexpr std::int32_t kGpsMulti = 500;
constexpr std::int32_t kGpsMultiMinus = -10;

struct GpsTime {
  explicit GpsTime(bool layered)
      : zero_diff_code(layered ? 0 : 1),
        code_full(layered ? kGpsMulti - kGpsMultiMinus + 1 : kGpsMulti - kGpsMultiMinus + 2),
        multi(layered ? kGpsMulti - kGpsMultiMinus + 5 : kGpsMulti - kGpsMultiMinus + 6),
        zero_diff(layered ? 5 : 6),
        ic(32, 9) {}

  void init(std::uint64_t first) {
    last = next = 0;
    for (int i = 0; i < 4; ++i) {
      t[i] = 0;
      diff[i] = 0;
      extreme[i] = 0;
    }
    t[0] = first;
  }

  std::uint64_t current() const { return t[last]; }

  void read(ArithmeticDecoder& dec) {
    constexpr std::int32_t kDiffLimit = kGpsMulti - kGpsMultiMinus + 1;
    // A switch to another sequence is followed by the value itself; damaged data could switch
    // forever, so the number of switches per value is bounded.
    for (int guard = 0; guard < 16; ++guard) {
      if (diff[last] == 0) {
        const std::int32_t m = std::int32_t(dec.decode_symbol(zero_diff));
        if (m == zero_diff_code) {
          diff[last] = ic.decompress(dec, 0, 0);
          t[last] += std::uint64_t(std::int64_t(diff[last]));
          extreme[last] = 0;
        } else if (m == zero_diff_code + 1) {
          read_full(dec);
        } else if (m > zero_diff_code + 1) {
          last = (last + std::uint32_t(m - (zero_diff_code + 1))) & 3;
          continue;
        }
        return;
      }
      const std::int32_t m = std::int32_t(dec.decode_symbol(multi));
      if (m == 1) {
        t[last] += std::uint64_t(std::int64_t(ic.decompress(dec, diff[last], 1)));
        extreme[last] = 0;
      } else if (m < kDiffLimit) {
        std::int32_t d;
        if (m == 0) {
          d = ic.decompress(dec, 0, 7);
          note_extreme(d);
        } else if (m < kGpsMulti) {
          d = ic.decompress(dec, mul32(m, diff[last]), m < 10 ? 2 : 3);
        } else if (m == kGpsMulti) {
          d = ic.decompress(dec, mul32(kGpsMulti, diff[last]), 4);
          note_extreme(d);
        } else {
          const std::int32_t mm = kGpsMulti - m;
          if (mm > kGpsMultiMinus) {
            d = ic.decompress(dec, mul32(mm, diff[last]), 5);
          } else {
            d = ic.decompress(dec, mul32(kGpsMultiMinus, diff[last]), 6);
            note_extreme(d);
          }
        }
        t[last] += std::uint64_t(std::int64_t(d));
      } else if (m == code_full) {
        read_full(dec);
      } else if (m > code_full) {
        last = (last + std::uint32_t(m - code_full)) & 3;
        continue;
      }
      return;
    }
  }

 private:
  void note_extreme(std::int32_t d) {
    if (++extreme[last] > 3) {
      diff[last] = d;
      extreme[last] = 0;
    }
  }
  void read_full(ArithmeticDecoder& dec) {
    next = (next + 1) & 3;
    const std::int32_t high = ic.decompress(dec, std::int32_t(std::uint32_t(t[last] >> 32)), 8);
    t[next] = (std::uint64_t(std::uint32_t(high)) << 32) | dec.read_int();
    last = next;
    diff[last] = 0;
    extreme[last] = 0;
  }

  std::int32_t zero_diff_code;
  std::int32_t code_full;
  SymbolModel multi;
  SymbolModel zero_diff;
  IntegerDecompressor ic;
  std::uint32_t last = 0, next = 0;
  std::uint64_t t[4] = {};
  std::int32_t diff[4] = {};
  std::int32_t extreme[4] = {};
};

// ---------------------------------------------------------------------------------------------
// RGB (the same model in RGB12 version 2 and RGB14 / RGBNIR14 version 3)

struct RgbModels {
  SymbolModel byte_used{128};
  std::array<SymbolModel, 6> diff{SymbolModel{256}, SymbolModel{256}, SymbolModel{256},
                                  SymbolModel{256}, SymbolModel{256}, SymbolModel{256}};

  void read(ArithmeticDecoder& dec, const std::uint16_t last[3], std::uint16_t cur[3]) {
    const std::uint32_t sym = dec.decode_symbol(byte_used);
    std::int32_t corr;
    if (sym & 1) {
      corr = std::int32_t(dec.decode_symbol(diff[0]));
      cur[0] = fold8(corr + (last[0] & 0xFF));
    } else {
      cur[0] = last[0] & 0xFF;
    }
    if (sym & 2) {
      corr = std::int32_t(dec.decode_symbol(diff[1]));
      cur[0] |= std::uint16_t(fold8(corr + (last[0] >> 8)) << 8);
    } else {
      cur[0] |= last[0] & 0xFF00;
    }
    if (sym & (1 << 6)) {
      std::int32_t d = std::int32_t(cur[0] & 0xFF) - std::int32_t(last[0] & 0xFF);
      if (sym & (1 << 2)) {
        corr = std::int32_t(dec.decode_symbol(diff[2]));
        cur[1] = fold8(corr + clamp8(d + (last[1] & 0xFF)));
      } else {
        cur[1] = last[1] & 0xFF;
      }
      if (sym & (1 << 4)) {
        corr = std::int32_t(dec.decode_symbol(diff[4]));
        d = (d + (std::int32_t(cur[1] & 0xFF) - std::int32_t(last[1] & 0xFF))) / 2;
        cur[2] = fold8(corr + clamp8(d + (last[2] & 0xFF)));
      } else {
        cur[2] = last[2] & 0xFF;
      }
      d = std::int32_t(cur[0] >> 8) - std::int32_t(last[0] >> 8);
      if (sym & (1 << 3)) {
        corr = std::int32_t(dec.decode_symbol(diff[3]));
        cur[1] |= std::uint16_t(fold8(corr + clamp8(d + (last[1] >> 8))) << 8);
      } else {
        cur[1] |= last[1] & 0xFF00;
      }
      if (sym & (1 << 5)) {
        corr = std::int32_t(dec.decode_symbol(diff[5]));
        d = (d + (std::int32_t(cur[1] >> 8) - std::int32_t(last[1] >> 8))) / 2;
        cur[2] |= std::uint16_t(fold8(corr + clamp8(d + (last[2] >> 8))) << 8);
      } else {
        cur[2] |= last[2] & 0xFF00;
      }
    } else {
      cur[1] = cur[0];
      cur[2] = cur[0];
    }
  }
};

inline void load_rgb(const std::uint8_t* p, std::uint16_t v[3]) {
  v[0] = ld16(p);
  v[1] = ld16(p + 2);
  v[2] = ld16(p + 4);
}
inline void store_rgb(std::uint8_t* p, const std::uint16_t v[3]) {
  st16(p, v[0]);
  st16(p + 2, v[1]);
  st16(p + 4, v[2]);
}

// ---------------------------------------------------------------------------------------------
// Wave packets (WAVEPACKET13 version 1 and WAVEPACKET14 version 3 share the model)

struct WavePacketState {
  SymbolModel packet_index{256};
  std::array<SymbolModel, 4> offset_diff{SymbolModel{4}, SymbolModel{4}, SymbolModel{4}, SymbolModel{4}};
  IntegerDecompressor ic_offset_diff{32};
  IntegerDecompressor ic_packet_size{32};
  IntegerDecompressor ic_return_point{32};
  IntegerDecompressor ic_xyz{32, 3};
  std::int32_t last_diff_32 = 0;
  std::uint32_t sym_last_offset_diff = 0;

  /// `last` and `item` are the 29-byte packets (index byte first).
  void read(ArithmeticDecoder& dec, const std::uint8_t* last, std::uint8_t* item) {
    item[0] = std::uint8_t(dec.decode_symbol(packet_index));
    const std::uint64_t last_offset = ld64(last + 1);
    const std::uint32_t last_size = ld32(last + 9);
    sym_last_offset_diff = dec.decode_symbol(offset_diff[sym_last_offset_diff]);
    std::uint64_t offset;
    if (sym_last_offset_diff == 0) {
      offset = last_offset;
    } else if (sym_last_offset_diff == 1) {
      offset = last_offset + last_size;
    } else if (sym_last_offset_diff == 2) {
      last_diff_32 = ic_offset_diff.decompress(dec, last_diff_32);
      offset = last_offset + std::uint64_t(std::int64_t(last_diff_32));
    } else {
      offset = dec.read_int64();
    }
    st64(item + 1, offset);
    st32(item + 9, std::uint32_t(ic_packet_size.decompress(dec, std::int32_t(last_size))));
    st32(item + 13, std::uint32_t(ic_return_point.decompress(dec, std::int32_t(ld32(last + 13)))));
    st32(item + 17, std::uint32_t(ic_xyz.decompress(dec, std::int32_t(ld32(last + 17)), 0)));
    st32(item + 21, std::uint32_t(ic_xyz.decompress(dec, std::int32_t(ld32(last + 21)), 1)));
    st32(item + 25, std::uint32_t(ic_xyz.decompress(dec, std::int32_t(ld32(last + 25)), 2)));
  }
};

// =============================================================================================
// Point-wise chunks (compressor 2): one arithmetic stream after the raw first point

class PointWiseItem {
 public:
  virtual ~PointWiseItem() = default;
  virtual void init(const std::uint8_t* item) = 0;
  virtual void read(ArithmeticDecoder& dec, std::uint8_t* item) = 0;
};

class Point10Reader final : public PointWiseItem {
 public:
  void init(const std::uint8_t* item) override {
    std::memcpy(last_, item, 20);
    last_[12] = last_[13] = 0;  // the intensity starts from zero
  }

  void read(ArithmeticDecoder& dec, std::uint8_t* item) override {
    std::uint32_t r, n, m, l;
    const std::uint32_t changed = dec.decode_symbol(changed_values_);
    if (changed) {
      if (changed & 32) {
        SymbolModel& bm = lazy(bit_byte_[last_[14]], 256);
        last_[14] = std::uint8_t(dec.decode_symbol(bm));
      }
      r = last_[14] & 7;
      n = (last_[14] >> 3) & 7;
      m = kReturnMap[n][r];
      l = return_level(n, r);
      if (changed & 16) {
        const std::uint16_t v = std::uint16_t(ic_intensity_.decompress(dec, last_intensity_[m], m < 3 ? m : 3));
        st16(last_ + 12, v);
        last_intensity_[m] = v;
      } else {
        st16(last_ + 12, last_intensity_[m]);
      }
      if (changed & 8) {
        SymbolModel& cm = lazy(classification_[last_[15]], 256);
        last_[15] = std::uint8_t(dec.decode_symbol(cm));
      }
      if (changed & 4) {
        const std::int32_t v = std::int32_t(dec.decode_symbol(scan_angle_rank_[(last_[14] >> 6) & 1]));
        last_[16] = fold8(v + last_[16]);
      }
      if (changed & 2) {
        SymbolModel& um = lazy(user_data_[last_[17]], 256);
        last_[17] = std::uint8_t(dec.decode_symbol(um));
      }
      if (changed & 1) {
        st16(last_ + 18, std::uint16_t(ic_point_source_.decompress(dec, ld16(last_ + 18))));
      }
    } else {
      r = last_[14] & 7;
      n = (last_[14] >> 3) & 7;
      m = kReturnMap[n][r];
      l = return_level(n, r);
    }

    std::int32_t diff = ic_dx_.decompress(dec, last_x_diff_[m].get(), n == 1);
    st32(last_, std::uint32_t(add32(std::int32_t(ld32(last_)), diff)));
    last_x_diff_[m].add(diff);

    std::uint32_t k_bits = ic_dx_.k();
    diff = ic_dy_.decompress(dec, last_y_diff_[m].get(), (n == 1) + (k_bits < 20 ? zero_bit0(k_bits) : 20));
    st32(last_ + 4, std::uint32_t(add32(std::int32_t(ld32(last_ + 4)), diff)));
    last_y_diff_[m].add(diff);

    k_bits = (ic_dx_.k() + ic_dy_.k()) / 2;
    const std::int32_t z = ic_z_.decompress(dec, last_height_[l], (n == 1) + (k_bits < 18 ? zero_bit0(k_bits) : 18));
    st32(last_ + 8, std::uint32_t(z));
    last_height_[l] = z;

    std::memcpy(item, last_, 20);
  }

 private:
  std::uint8_t last_[20] = {};
  std::uint16_t last_intensity_[16] = {};
  Median5 last_x_diff_[16];
  Median5 last_y_diff_[16];
  std::int32_t last_height_[8] = {};
  SymbolModel changed_values_{64};
  SymbolModel scan_angle_rank_[2] = {SymbolModel{256}, SymbolModel{256}};
  std::array<SymbolModel, 256> bit_byte_;
  std::array<SymbolModel, 256> classification_;
  std::array<SymbolModel, 256> user_data_;
  IntegerDecompressor ic_intensity_{16, 4};
  IntegerDecompressor ic_point_source_{16};
  IntegerDecompressor ic_dx_{32, 2};
  IntegerDecompressor ic_dy_{32, 22};
  IntegerDecompressor ic_z_{32, 20};
};

class GpsTime11Reader final : public PointWiseItem {
 public:
  void init(const std::uint8_t* item) override { gps_.init(ld64(item)); }
  void read(ArithmeticDecoder& dec, std::uint8_t* item) override {
    gps_.read(dec);
    st64(item, gps_.current());
  }

 private:
  GpsTime gps_{false};
};

class Rgb12Reader final : public PointWiseItem {
 public:
  void init(const std::uint8_t* item) override { load_rgb(item, last_); }
  void read(ArithmeticDecoder& dec, std::uint8_t* item) override {
    std::uint16_t cur[3];
    models_.read(dec, last_, cur);
    store_rgb(item, cur);
    std::memcpy(last_, cur, sizeof cur);
  }

 private:
  std::uint16_t last_[3] = {};
  RgbModels models_;
};

class WavePacket13Reader final : public PointWiseItem {
 public:
  void init(const std::uint8_t* item) override { std::memcpy(last_, item, 29); }
  void read(ArithmeticDecoder& dec, std::uint8_t* item) override {
    state_.read(dec, last_, item);
    std::memcpy(last_, item, 29);
  }

 private:
  std::uint8_t last_[29] = {};
  WavePacketState state_;
};

class ByteReader final : public PointWiseItem {
 public:
  explicit ByteReader(std::size_t n) : last_(n), models_(n, SymbolModel{256}) {}
  void init(const std::uint8_t* item) override { std::memcpy(last_.data(), item, last_.size()); }
  void read(ArithmeticDecoder& dec, std::uint8_t* item) override {
    for (std::size_t i = 0; i < last_.size(); ++i) {
      const std::int32_t v = std::int32_t(last_[i]) + std::int32_t(dec.decode_symbol(models_[i]));
      item[i] = last_[i] = fold8(v);
    }
  }

 private:
  std::vector<std::uint8_t> last_;
  std::vector<SymbolModel> models_;
};

// The first LASzip release's models (item version 1), kept readable for old files.

class Point10V1Reader final : public PointWiseItem {
 public:
  void init(const std::uint8_t* item) override { std::memcpy(last_, item, 20); }

  void read(ArithmeticDecoder& dec, std::uint8_t* item) override {
    const std::int32_t median_x = median3(last_x_diff_);
    const std::int32_t median_y = median3(last_y_diff_);
    std::uint8_t cur[20];
    std::memcpy(cur, last_, 20);

    const std::int32_t x_diff = ic_dx_.decompress(dec, median_x);
    st32(cur, std::uint32_t(add32(std::int32_t(ld32(cur)), x_diff)));
    std::uint32_t k_bits = ic_dx_.k();
    const std::int32_t y_diff = ic_dy_.decompress(dec, median_y, k_bits < 19 ? k_bits : 19);
    st32(cur + 4, std::uint32_t(add32(std::int32_t(ld32(cur + 4)), y_diff)));
    k_bits = (k_bits + ic_dy_.k()) / 2;
    st32(cur + 8, std::uint32_t(ic_z_.decompress(dec, std::int32_t(ld32(last_ + 8)), k_bits < 19 ? k_bits : 19)));

    const std::uint32_t changed = dec.decode_symbol(changed_values_);
    if (changed) {
      if (changed & 32) st16(cur + 12, std::uint16_t(ic_intensity_.decompress(dec, ld16(last_ + 12))));
      if (changed & 16) cur[14] = std::uint8_t(dec.decode_symbol(lazy(bit_byte_[last_[14]], 256)));
      if (changed & 8) cur[15] = std::uint8_t(dec.decode_symbol(lazy(classification_[last_[15]], 256)));
      if (changed & 4) cur[16] = std::uint8_t(ic_scan_angle_rank_.decompress(dec, last_[16], k_bits < 3));
      if (changed & 2) cur[17] = std::uint8_t(dec.decode_symbol(lazy(user_data_[last_[17]], 256)));
      if (changed & 1) st16(cur + 18, std::uint16_t(ic_point_source_.decompress(dec, ld16(last_ + 18))));
    }

    last_x_diff_[last_incr_] = x_diff;
    last_y_diff_[last_incr_] = y_diff;
    last_incr_ = (last_incr_ + 1) % 3;
    std::memcpy(last_, cur, 20);
    std::memcpy(item, cur, 20);
  }

 private:
  static std::int32_t median3(const std::int32_t d[3]) {
    if (d[0] < d[1]) {
      if (d[1] < d[2]) return d[1];
      if (d[0] < d[2]) return d[2];
      return d[0];
    }
    if (d[0] < d[2]) return d[0];
    if (d[1] < d[2]) return d[2];
    return d[1];
  }

  std::uint8_t last_[20] = {};
  std::int32_t last_x_diff_[3] = {};
  std::int32_t last_y_diff_[3] = {};
  unsigned last_incr_ = 0;
  SymbolModel changed_values_{64};
  std::array<SymbolModel, 256> bit_byte_;
  std::array<SymbolModel, 256> classification_;
  std::array<SymbolModel, 256> user_data_;
  IntegerDecompressor ic_dx_{32};
  IntegerDecompressor ic_dy_{32, 20};
  IntegerDecompressor ic_z_{32, 20};
  IntegerDecompressor ic_intensity_{16};
  IntegerDecompressor ic_scan_angle_rank_{8, 2};
  IntegerDecompressor ic_point_source_{16};
};

class GpsTime11V1Reader final : public PointWiseItem {
 public:
  void init(const std::uint8_t* item) override {
    last_ = ld64(item);
    last_diff_ = 0;
    extreme_ = 0;
  }

  void read(ArithmeticDecoder& dec, std::uint8_t* item) override {
    constexpr std::int32_t kMultiMax = 512;
    if (last_diff_ == 0) {
      const std::uint32_t m = dec.decode_symbol(zero_diff_);
      if (m == 1) {
        last_diff_ = ic_.decompress(dec, 0, 0);
        last_ += std::uint64_t(std::int64_t(last_diff_));
      } else if (m == 2) {
        last_ = dec.read_int64();
      }
    } else {
      const std::int32_t m = std::int32_t(dec.decode_symbol(multi_));
      if (m < kMultiMax - 2) {
        std::int32_t d;
        if (m == 1) {
          d = ic_.decompress(dec, last_diff_, 1);
          last_diff_ = d;
          extreme_ = 0;
        } else if (m == 0) {
          d = ic_.decompress(dec, last_diff_ / 4, 2);
          if (++extreme_ > 3) {
            last_diff_ = d;
            extreme_ = 0;
          }
        } else if (m < 10) {
          d = ic_.decompress(dec, mul32(m, last_diff_), 3);
        } else if (m < 50) {
          d = ic_.decompress(dec, mul32(m, last_diff_), 4);
        } else {
          d = ic_.decompress(dec, mul32(m, last_diff_), 5);
          if (m == kMultiMax - 3 && ++extreme_ > 3) {
            last_diff_ = d;
            extreme_ = 0;
          }
        }
        last_ += std::uint64_t(std::int64_t(d));
      } else if (m < kMultiMax - 1) {
        last_ = dec.read_int64();
      }
    }
    st64(item, last_);
  }

 private:
  std::uint64_t last_ = 0;
  std::int32_t last_diff_ = 0;
  std::int32_t extreme_ = 0;
  SymbolModel multi_{512};
  SymbolModel zero_diff_{3};
  IntegerDecompressor ic_{32, 6};
};

class Rgb12V1Reader final : public PointWiseItem {
 public:
  void init(const std::uint8_t* item) override { load_rgb(item, last_); }
  void read(ArithmeticDecoder& dec, std::uint8_t* item) override {
    const std::uint32_t sym = dec.decode_symbol(byte_used_);
    std::uint16_t cur[3];
    for (unsigned c = 0; c < 3; ++c) {
      const std::uint32_t lo_bit = 1U << (2 * c), hi_bit = 1U << (2 * c + 1);
      std::uint16_t v = (sym & lo_bit) ? std::uint16_t(std::uint8_t(ic_.decompress(dec, last_[c] & 0xFF, 2 * c)))
                                       : std::uint16_t(last_[c] & 0xFF);
      if (sym & hi_bit)
        v |= std::uint16_t(std::uint8_t(ic_.decompress(dec, last_[c] >> 8, 2 * c + 1)) << 8);
      else
        v |= last_[c] & 0xFF00;
      cur[c] = v;
    }
    store_rgb(item, cur);
    std::memcpy(last_, cur, sizeof cur);
  }

 private:
  std::uint16_t last_[3] = {};
  SymbolModel byte_used_{64};
  IntegerDecompressor ic_{8, 6};
};

class ByteV1Reader final : public PointWiseItem {
 public:
  explicit ByteV1Reader(std::size_t n) : last_(n), ic_(8, std::uint32_t(n)) {}
  void init(const std::uint8_t* item) override { std::memcpy(last_.data(), item, last_.size()); }
  void read(ArithmeticDecoder& dec, std::uint8_t* item) override {
    for (std::size_t i = 0; i < last_.size(); ++i) item[i] = std::uint8_t(ic_.decompress(dec, last_[i], std::uint32_t(i)));
    std::memcpy(last_.data(), item, last_.size());
  }

 private:
  std::vector<std::uint8_t> last_;
  IntegerDecompressor ic_;
};

class PointWiseChunkDecoder final : public ChunkDecoder {
 public:
  PointWiseChunkDecoder(std::vector<Item> items, std::uint16_t record_length)
      : items_(std::move(items)), rl_(record_length) {}

  std::expected<void, std::string> begin(ChunkBytes& bytes, std::uint64_t, std::uint8_t* first) override {
    if (bytes.size() < rl_)
      return std::unexpected(fmt::format("the chunk holds {} bytes, less than one point record", bytes.size()));
    std::size_t off = 0;
    for (const Item& it : items_) {
      const bool v1 = it.version == 1;
      switch (it.type) {
        case ItemType::Point10:
          readers_.push_back(v1 ? std::unique_ptr<PointWiseItem>(std::make_unique<Point10V1Reader>()) : std::make_unique<Point10Reader>());
          break;
        case ItemType::GpsTime11:
          readers_.push_back(v1 ? std::unique_ptr<PointWiseItem>(std::make_unique<GpsTime11V1Reader>()) : std::make_unique<GpsTime11Reader>());
          break;
        case ItemType::Rgb12:
          readers_.push_back(v1 ? std::unique_ptr<PointWiseItem>(std::make_unique<Rgb12V1Reader>()) : std::make_unique<Rgb12Reader>());
          break;
        case ItemType::WavePacket13: readers_.push_back(std::make_unique<WavePacket13Reader>()); break;
        default:
          readers_.push_back(v1 ? std::unique_ptr<PointWiseItem>(std::make_unique<ByteV1Reader>(it.size))
                               : std::make_unique<ByteReader>(it.size));
          break;
      }
      offsets_.push_back(off);
      off += it.size;
    }
    if (auto ok = bytes.read(0, rl_, first); !ok) return ok;
    for (std::size_t i = 0; i < readers_.size(); ++i) readers_[i]->init(first + offsets_[i]);
    bytes_ = &bytes;
    src_ = bytes.source(rl_, bytes.size() - rl_);
    dec_.init(&src_);
    done_ = 1;
    return {};
  }

  std::expected<void, std::string> next(std::uint8_t* out, std::uint64_t n) override {
    for (std::uint64_t p = 0; p < n; ++p) {
      std::uint8_t* rec = out + std::size_t(p) * rl_;
      for (std::size_t i = 0; i < readers_.size(); ++i) readers_[i]->read(dec_, rec + offsets_[i]);
      ++done_;
      if ((done_ % kCheckEvery) == 0 && src_.overrun() > kOverrunSlack) return overrun();
    }
    if (src_.overrun() > kOverrunSlack) return overrun();
    return {};
  }

 private:
  std::unexpected<std::string> overrun() const {
    if (auto f = bytes_->failure(); !f.empty()) return std::unexpected(f);
    return std::unexpected(fmt::format("compressed data ends before point {} of the chunk (damaged or truncated)", done_));
  }
  std::vector<Item> items_;
  std::uint16_t rl_;
  std::vector<std::unique_ptr<PointWiseItem>> readers_;
  std::vector<std::size_t> offsets_;
  ChunkBytes* bytes_ = nullptr;
  ByteSource src_;
  ArithmeticDecoder dec_;
  std::uint64_t done_ = 0;
};

// =============================================================================================
// Layered chunks (compressor 3): raw first point, point count, layer sizes, then one
// separately coded layer per field group, with models kept per scanner channel.

struct Layer {
  ByteSource src;
  ArithmeticDecoder dec;
  bool present = false;

  void attach(ByteSource source, std::size_t size, bool always) {
    src = source;
    present = size != 0;
    if (present || always) dec.init(&src);
  }
};

class LayeredItem {
 public:
  virtual ~LayeredItem() = default;
  virtual std::size_t layer_count() const = 0;
  virtual Layer& layer(std::size_t i) = 0;
  const Layer& layer(std::size_t i) const { return const_cast<LayeredItem*>(this)->layer(i); }
  /// Called once the layers are attached, with the raw first point's item.
  virtual void init(const std::uint8_t* item, std::uint32_t& context) = 0;
  virtual void read(std::uint8_t* item, std::uint32_t& context) = 0;
};

/// The fields of a LAS 1.4 point that the POINT14 model tracks.
struct Point14 {
  std::int32_t x = 0, y = 0, z = 0;
  std::uint16_t intensity = 0;
  std::uint8_t return_number = 0, number_of_returns = 0;
  std::uint8_t class_flags = 0, scanner_channel = 0, scan_direction = 0, edge = 0;
  std::uint8_t classification = 0, user_data = 0;
  std::int16_t scan_angle = 0;
  std::uint16_t point_source = 0;
  std::uint64_t gps = 0;
  bool gps_time_change = false;

  void load(const std::uint8_t* p) {
    x = std::int32_t(ld32(p));
    y = std::int32_t(ld32(p + 4));
    z = std::int32_t(ld32(p + 8));
    intensity = ld16(p + 12);
    return_number = p[14] & 15;
    number_of_returns = p[14] >> 4;
    class_flags = p[15] & 15;
    scanner_channel = (p[15] >> 4) & 3;
    scan_direction = (p[15] >> 6) & 1;
    edge = p[15] >> 7;
    classification = p[16];
    user_data = p[17];
    scan_angle = std::int16_t(ld16(p + 18));
    point_source = ld16(p + 20);
    gps = ld64(p + 22);
  }
  void store(std::uint8_t* p) const {
    st32(p, std::uint32_t(x));
    st32(p + 4, std::uint32_t(y));
    st32(p + 8, std::uint32_t(z));
    st16(p + 12, intensity);
    p[14] = std::uint8_t((return_number & 15) | (number_of_returns << 4));
    p[15] = std::uint8_t((class_flags & 15) | ((scanner_channel & 3) << 4) | ((scan_direction & 1) << 6) | (edge << 7));
    p[16] = classification;
    p[17] = user_data;
    st16(p + 18, std::uint16_t(scan_angle));
    st16(p + 20, point_source);
    st64(p + 22, gps);
  }
};

class Point14Reader final : public LayeredItem {
  enum { XY, Z, Class, Flags, Intensity, ScanAngle, UserData, PointSource, Gps, LayerCount };

  struct Context {
    bool unused = true;
    bool created = false;
    Point14 last;
    std::uint16_t last_intensity[8] = {};
    Median5 last_x_diff[12];
    Median5 last_y_diff[12];
    std::int32_t last_z[8] = {};
    std::array<SymbolModel, 8> changed_values;
    SymbolModel scanner_channel;
    std::array<SymbolModel, 16> number_of_returns;
    SymbolModel return_number_gps_same;
    std::array<SymbolModel, 16> return_number;
    IntegerDecompressor ic_dx, ic_dy, ic_z;
    std::array<SymbolModel, 64> classification;
    std::array<SymbolModel, 64> flags;
    std::array<SymbolModel, 64> user_data;
    IntegerDecompressor ic_intensity, ic_scan_angle, ic_point_source;
    GpsTime gps{true};
  };

 public:
  std::size_t layer_count() const override { return LayerCount; }
  Layer& layer(std::size_t i) override { return layers_[i]; }

  void init(const std::uint8_t* item, std::uint32_t& context) override {
    Point14 p;
    p.load(item);
    current_ = p.scanner_channel;
    context = current_;
    start_context(current_, p);
  }

  void read(std::uint8_t* item, std::uint32_t& context) override {
    Context* c = &contexts_[current_];
    ArithmeticDecoder& dxy = layers_[XY].dec;

    std::int32_t lpr = (c->last.return_number == 1 ? 1 : 0);
    lpr += (c->last.return_number >= c->last.number_of_returns ? 2 : 0);
    lpr += (c->last.gps_time_change ? 4 : 0);

    const std::uint32_t changed = dxy.decode_symbol(c->changed_values[std::size_t(lpr)]);

    if (changed & (1 << 6)) {
      const std::uint32_t diff = dxy.decode_symbol(c->scanner_channel);
      const std::uint32_t channel = (current_ + diff + 1) % 4;
      if (contexts_[channel].unused) start_context(channel, c->last);
      current_ = channel;
      context = current_;
      c = &contexts_[current_];
      c->last.scanner_channel = std::uint8_t(channel);
    }

    const bool point_source_change = changed & (1 << 5);
    const bool gps_time_change = changed & (1 << 4);
    const bool scan_angle_change = changed & (1 << 3);

    const std::uint32_t last_n = c->last.number_of_returns;
    const std::uint32_t last_r = c->last.return_number;

    std::uint32_t n;
    if (changed & (1 << 2)) {
      n = dxy.decode_symbol(lazy(c->number_of_returns[last_n], 16));
      c->last.number_of_returns = std::uint8_t(n);
    } else {
      n = last_n;
    }

    std::uint32_t r;
    switch (changed & 3) {
      case 0: r = last_r; break;
      case 1: r = (last_r + 1) % 16; break;
      case 2: r = (last_r + 15) % 16; break;
      default:
        if (gps_time_change) {
          r = dxy.decode_symbol(lazy(c->return_number[last_r], 16));
        } else {
          const std::uint32_t sym = dxy.decode_symbol(c->return_number_gps_same);
          r = (last_r + sym + 2) % 16;
        }
        break;
    }
    c->last.return_number = std::uint8_t(r);

    const std::uint32_t m = kReturnMap6[n][r];
    const std::uint32_t l = return_level8(n, r);
    std::uint32_t cpr = (r == 1 ? 1 : 0);
    cpr += (r >= n ? 2 : 0);

    const std::size_t mi = (m << 1) | (gps_time_change ? 1 : 0);
    std::int32_t diff = c->ic_dx.decompress(dxy, c->last_x_diff[mi].get(), n == 1);
    c->last.x = add32(c->last.x, diff);
    c->last_x_diff[mi].add(diff);

    std::uint32_t k_bits = c->ic_dx.k();
    diff = c->ic_dy.decompress(dxy, c->last_y_diff[mi].get(), (n == 1) + (k_bits < 20 ? zero_bit0(k_bits) : 20));
    c->last.y = add32(c->last.y, diff);
    c->last_y_diff[mi].add(diff);

    if (layers_[Z].present) {
      k_bits = (c->ic_dx.k() + c->ic_dy.k()) / 2;
      c->last.z = c->ic_z.decompress(layers_[Z].dec, c->last_z[l], (n == 1) + (k_bits < 18 ? zero_bit0(k_bits) : 18));
      c->last_z[l] = c->last.z;
    }

    if (layers_[Class].present) {
      const std::uint32_t ccc = ((c->last.classification & 0x1FU) << 1) + (cpr == 3 ? 1 : 0);
      c->last.classification = std::uint8_t(layers_[Class].dec.decode_symbol(lazy(c->classification[ccc], 256)));
    }

    if (layers_[Flags].present) {
      const std::uint32_t last_flags = (std::uint32_t(c->last.edge) << 5) | (std::uint32_t(c->last.scan_direction) << 4) |
                                       c->last.class_flags;
      const std::uint32_t f = layers_[Flags].dec.decode_symbol(lazy(c->flags[last_flags], 64));
      c->last.edge = (f >> 5) & 1;
      c->last.scan_direction = (f >> 4) & 1;
      c->last.class_flags = f & 0x0F;
    }

    if (layers_[Intensity].present) {
      const std::size_t ii = (cpr << 1) | (gps_time_change ? 1 : 0);
      const std::uint16_t v = std::uint16_t(c->ic_intensity.decompress(layers_[Intensity].dec, c->last_intensity[ii], cpr));
      c->last_intensity[ii] = v;
      c->last.intensity = v;
    }

    if (layers_[ScanAngle].present && scan_angle_change) {
      c->last.scan_angle =
          std::int16_t(std::uint16_t(c->ic_scan_angle.decompress(layers_[ScanAngle].dec, c->last.scan_angle, gps_time_change)));
    }

    if (layers_[UserData].present) {
      c->last.user_data = std::uint8_t(layers_[UserData].dec.decode_symbol(lazy(c->user_data[c->last.user_data / 4], 256)));
    }

    if (layers_[PointSource].present && point_source_change) {
      c->last.point_source = std::uint16_t(c->ic_point_source.decompress(layers_[PointSource].dec, c->last.point_source));
    }

    if (layers_[Gps].present && gps_time_change) {
      c->gps.read(layers_[Gps].dec);
      c->last.gps = c->gps.current();
    }

    c->last.store(item);
    c->last.gps_time_change = gps_time_change;
  }

 private:
  void start_context(std::uint32_t index, const Point14& from) {
    Context& c = contexts_[index];
    if (!c.created) {
      for (auto& m : c.changed_values) m.init(128);
      c.scanner_channel.init(3);
      c.return_number_gps_same.init(13);
      c.ic_dx.setup(32, 2);
      c.ic_dy.setup(32, 22);
      c.ic_z.setup(32, 20);
      c.ic_intensity.setup(16, 4);
      c.ic_scan_angle.setup(16, 2);
      c.ic_point_source.setup(16);
      c.created = true;
    }
    for (int i = 0; i < 12; ++i) {
      c.last_x_diff[i].init();
      c.last_y_diff[i].init();
    }
    for (int i = 0; i < 8; ++i) {
      c.last_z[i] = from.z;
      c.last_intensity[i] = from.intensity;
    }
    c.gps.init(from.gps);
    c.last = from;
    c.last.gps_time_change = false;
    c.unused = false;
  }

  std::array<Layer, LayerCount> layers_;
  std::array<Context, 4> contexts_;
  std::uint32_t current_ = 0;
};

/// Common scanner-channel bookkeeping of the items that follow POINT14. When the channel
/// changes to one already in use, the previous channel's last values stay the reference while
/// the new channel's models are used: the format is defined by that behaviour of its writer.
template <typename State, std::size_t N>
class ChannelItem : public LayeredItem {
 public:
  std::size_t layer_count() const override { return N; }
  Layer& layer(std::size_t i) override { return layers_[i]; }

 protected:
  struct Slot {
    bool unused = true;
    std::unique_ptr<State> state;
  };

  /// Switches to `context`; answers the state whose models to use and the last values to predict from.
  std::pair<State*, std::uint8_t*> select(std::uint32_t context) {
    std::uint8_t* last = slots_[current_].state->last.data();
    if (current_ != context) {
      current_ = context;
      if (slots_[current_].unused) {
        start(current_, last);
        last = slots_[current_].state->last.data();
      }
    }
    return {slots_[current_].state.get(), last};
  }

  void start(std::uint32_t index, const std::uint8_t* item) {
    Slot& s = slots_[index];
    if (!s.state) s.state = std::make_unique<State>(item_size_);
    std::memcpy(s.state->last.data(), item, item_size_);
    s.unused = false;
  }

  void begin(const std::uint8_t* item, std::uint32_t context) {
    current_ = context;
    start(current_, item);
  }

  std::array<Layer, N> layers_;
  std::array<Slot, 4> slots_;
  std::uint32_t current_ = 0;
  std::size_t item_size_ = 0;
};

struct RgbState {
  explicit RgbState(std::size_t size) : last(size) {}
  std::vector<std::uint8_t> last;
  RgbModels rgb;
  SymbolModel nir_used{4};
  SymbolModel nir_diff[2] = {SymbolModel{256}, SymbolModel{256}};
};

class Rgb14Reader final : public ChannelItem<RgbState, 2> {
 public:
  explicit Rgb14Reader(bool nir) : nir_(nir) { item_size_ = nir ? 8 : 6; }
  std::size_t layer_count() const override { return nir_ ? 2 : 1; }

  void init(const std::uint8_t* item, std::uint32_t& context) override { begin(item, context); }

  void read(std::uint8_t* item, std::uint32_t& context) override {
    auto [s, last] = select(context);
    std::uint16_t lv[3], cur[3];
    load_rgb(last, lv);
    if (layers_[0].present) {
      s->rgb.read(layers_[0].dec, lv, cur);
      store_rgb(item, cur);
      store_rgb(last, cur);
    } else {
      store_rgb(item, lv);
    }
    if (!nir_) return;
    const std::uint16_t last_nir = ld16(last + 6);
    if (layers_[1].present) {
      ArithmeticDecoder& dec = layers_[1].dec;
      const std::uint32_t sym = dec.decode_symbol(s->nir_used);
      std::uint16_t v;
      if (sym & 1)
        v = fold8(std::int32_t(dec.decode_symbol(s->nir_diff[0])) + (last_nir & 0xFF));
      else
        v = last_nir & 0xFF;
      if (sym & 2)
        v |= std::uint16_t(fold8(std::int32_t(dec.decode_symbol(s->nir_diff[1])) + (last_nir >> 8)) << 8);
      else
        v |= last_nir & 0xFF00;
      st16(item + 6, v);
      st16(last + 6, v);
    } else {
      st16(item + 6, last_nir);
    }
  }

 private:
  bool nir_;
};

struct WaveState {
  explicit WaveState(std::size_t size) : last(size) {}
  std::vector<std::uint8_t> last;
  WavePacketState wave;
};

class WavePacket14Reader final : public ChannelItem<WaveState, 1> {
 public:
  WavePacket14Reader() { item_size_ = 29; }
  void init(const std::uint8_t* item, std::uint32_t& context) override {
    begin(item, context);
    std::memcpy(previous_, item, 29);
  }
  void read(std::uint8_t* item, std::uint32_t& context) override {
    auto [s, last] = select(context);
    if (layers_[0].present) {
      s->wave.read(layers_[0].dec, last, item);
      std::memcpy(last, item, 29);
    } else {
      // Without a layer the packet stays what the previous point had.
      std::memcpy(item, previous_, 29);
    }
    std::memcpy(previous_, item, 29);
  }

 private:
  std::uint8_t previous_[29] = {};
};

struct BytesState {
  explicit BytesState(std::size_t size) : last(size), models(size, SymbolModel{256}) {}
  std::vector<std::uint8_t> last;
  std::vector<SymbolModel> models;
};

class Byte14Reader final : public LayeredItem {
 public:
  explicit Byte14Reader(std::size_t n) : n_(n), layers_(n) {}
  std::size_t layer_count() const override { return n_; }
  Layer& layer(std::size_t i) override { return layers_[i]; }

  void init(const std::uint8_t* item, std::uint32_t& context) override {
    current_ = context;
    start(current_, item);
  }

  void read(std::uint8_t* item, std::uint32_t& context) override {
    std::uint8_t* last = slots_[current_].state->last.data();
    if (current_ != context) {
      current_ = context;
      if (slots_[current_].unused) {
        start(current_, last);
        last = slots_[current_].state->last.data();
      }
    }
    BytesState& s = *slots_[current_].state;
    for (std::size_t i = 0; i < n_; ++i) {
      if (layers_[i].present) {
        const std::int32_t v = std::int32_t(last[i]) + std::int32_t(layers_[i].dec.decode_symbol(s.models[i]));
        item[i] = last[i] = fold8(v);
      } else {
        item[i] = last[i];
      }
    }
  }

 private:
  struct Slot {
    bool unused = true;
    std::unique_ptr<BytesState> state;
  };
  void start(std::uint32_t index, const std::uint8_t* item) {
    Slot& s = slots_[index];
    if (!s.state) s.state = std::make_unique<BytesState>(n_);
    std::memcpy(s.state->last.data(), item, n_);
    s.unused = false;
  }

  std::size_t n_;
  std::vector<Layer> layers_;
  std::array<Slot, 4> slots_;
  std::uint32_t current_ = 0;
};

class LayeredChunkDecoder final : public ChunkDecoder {
 public:
  LayeredChunkDecoder(std::vector<Item> items, std::uint16_t record_length)
      : items_(std::move(items)), rl_(record_length) {}

  std::expected<void, std::string> begin(ChunkBytes& bytes, std::uint64_t points, std::uint8_t* first) override {
    const std::size_t size = bytes.size();
    if (size < rl_) return std::unexpected(fmt::format("the chunk holds {} bytes, less than one point record", size));
    std::size_t off = 0;
    for (const Item& it : items_) {
      switch (it.type) {
        case ItemType::Point14: readers_.push_back(std::make_unique<Point14Reader>()); break;
        case ItemType::Rgb14: readers_.push_back(std::make_unique<Rgb14Reader>(false)); break;
        case ItemType::RgbNir14: readers_.push_back(std::make_unique<Rgb14Reader>(true)); break;
        case ItemType::WavePacket14: readers_.push_back(std::make_unique<WavePacket14Reader>()); break;
        default: readers_.push_back(std::make_unique<Byte14Reader>(it.size)); break;
      }
      offsets_.push_back(off);
      off += it.size;
    }
    bytes_ = &bytes;
    if (auto ok = bytes.read(0, rl_, first); !ok) return ok;
    if (size >= std::size_t(rl_) + 4) {
      // The chunk's own point count: fewer than the header and chunk table promise means they
      // do not describe this data (the reader would otherwise invent the missing points).
      std::uint8_t b4[4];
      if (auto ok = bytes.read(rl_, 4, b4); !ok) return ok;
      const std::uint32_t count = ld32(b4);
      if (count < points)
        return std::unexpected(fmt::format("the chunk holds {} points but the header and chunk table give it {}", count, points));
    }
    if (points == 1) return {};

    // Point count, then the byte size of every layer of every item, then the layers.
    std::size_t pos = rl_ + 4;
    std::size_t layers = 0;
    for (const auto& r : readers_) layers += r->layer_count();
    if (pos > size || 4 * layers > size - pos) return std::unexpected("the chunk ends inside its table of layer sizes");
    std::vector<std::uint8_t> table(4 * layers);
    if (auto ok = bytes.read(pos, table.size(), table.data()); !ok) return ok;
    pos += table.size();
    std::size_t li = 0;
    for (std::size_t r = 0; r < readers_.size(); ++r) {
      for (std::size_t k = 0; k < readers_[r]->layer_count(); ++k, ++li) {
        const std::size_t n = ld32(table.data() + 4 * li);
        if (n > size - pos) return std::unexpected("a layer of the chunk reaches past the chunk's end (damaged or truncated)");
        // The POINT14 coordinates layer is always decoded, even when empty.
        readers_[r]->layer(k).attach(bytes.source(pos, n), n, r == 0 && k == 0);
        pos += n;
      }
    }
    for (std::size_t i = 0; i < readers_.size(); ++i) readers_[i]->init(first + offsets_[i], context_);
    done_ = 1;
    return {};
  }

  std::expected<void, std::string> next(std::uint8_t* out, std::uint64_t n) override {
    for (std::uint64_t p = 0; p < n; ++p) {
      std::uint8_t* rec = out + std::size_t(p) * rl_;
      for (std::size_t i = 0; i < readers_.size(); ++i) readers_[i]->read(rec + offsets_[i], context_);
      ++done_;
      if ((done_ % kCheckEvery) == 0 && overran()) return overrun();
    }
    if (overran()) return overrun();
    return {};
  }

 private:
  bool overran() const {
    for (const auto& r : readers_)
      for (std::size_t k = 0; k < r->layer_count(); ++k)
        if (r->layer(k).src.overrun() > kOverrunSlack) return true;
    return false;
  }
  std::unexpected<std::string> overrun() const {
    if (auto f = bytes_->failure(); !f.empty()) return std::unexpected(f);
    return std::unexpected(fmt::format("a layer's data ends before point {} of the chunk (damaged or truncated)", done_));
  }
  std::vector<Item> items_;
  std::uint16_t rl_;
  std::vector<std::unique_ptr<LayeredItem>> readers_;
  std::vector<std::size_t> offsets_;
  ChunkBytes* bytes_ = nullptr;
  std::uint32_t context_ = 0;
  std::uint64_t done_ = 0;
};

const char* item_name(ItemType t) {
  switch (t) {
    case ItemType::Byte: return "BYTE";
    case ItemType::Short: return "SHORT";
    case ItemType::Int: return "INT";
    case ItemType::Long: return "LONG";
    case ItemType::Float: return "FLOAT";
    case ItemType::Double: return "DOUBLE";
    case ItemType::Point10: return "POINT10";
    case ItemType::GpsTime11: return "GPSTIME11";
    case ItemType::Rgb12: return "RGB12";
    case ItemType::WavePacket13: return "WAVEPACKET13";
    case ItemType::Point14: return "POINT14";
    case ItemType::Rgb14: return "RGB14";
    case ItemType::RgbNir14: return "RGBNIR14";
    case ItemType::WavePacket14: return "WAVEPACKET14";
    case ItemType::Byte14: return "BYTE14";
  }
  return "unknown";
}

}  // namespace

std::expected<void, std::string> check_items(Layout layout, const std::vector<Item>& items, std::uint16_t record_length) {
  if (items.empty()) return std::unexpected("the LASzip item list is empty");
  std::size_t total = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Item& it = items[i];
    const auto type = std::uint16_t(it.type);
    if (type > std::uint16_t(ItemType::Byte14))
      return std::unexpected(fmt::format("unknown LASzip item type {}", type));
    const char* name = item_name(it.type);
    // `version` is the one version supported, or 0 for "1 or 2" (the point-wise items).
    auto want = [&](std::uint16_t size, std::uint16_t version) -> std::expected<void, std::string> {
      if (it.size != size) return std::unexpected(fmt::format("LASzip item {} has size {}, expected {}", name, it.size, size));
      if (version == 0 && it.version != 1 && it.version != 2)
        return std::unexpected(fmt::format("LASzip item {} version {} is not supported (only versions 1 and 2)", name, it.version));
      if (version != 0 && it.version != version)
        return std::unexpected(fmt::format("LASzip item {} version {} is not supported (only version {})", name, it.version, version));
      return {};
    };
    std::expected<void, std::string> ok;
    if (layout == Layout::PointWise) {
      switch (it.type) {
        case ItemType::Point10: ok = want(20, 0); break;
        case ItemType::GpsTime11: ok = want(8, 0); break;
        case ItemType::Rgb12: ok = want(6, 0); break;
        case ItemType::WavePacket13: ok = want(29, 1); break;
        case ItemType::Byte:
          if (it.size == 0) return std::unexpected("LASzip item BYTE has size 0");
          ok = want(it.size, 0);
          break;
        default: return std::unexpected(fmt::format("LASzip item {} cannot appear in point-wise compressed data", name));
      }
      if (ok && (i == 0) != (it.type == ItemType::Point10))
        return std::unexpected("point-wise compressed data must start with the POINT10 item, once");
    } else {
      switch (it.type) {
        case ItemType::Point14: ok = want(30, 3); break;
        case ItemType::Rgb14: ok = want(6, 3); break;
        case ItemType::RgbNir14: ok = want(8, 3); break;
        case ItemType::WavePacket14: ok = want(29, 3); break;
        case ItemType::Byte14:
          if (it.size == 0) return std::unexpected("LASzip item BYTE14 has size 0");
          if (it.version != 3) ok = std::unexpected(fmt::format("LASzip item BYTE14 version {} is not supported (only version 3)", it.version));
          break;
        default: return std::unexpected(fmt::format("LASzip item {} cannot appear in layered compressed data", name));
      }
      if (ok && (i == 0) != (it.type == ItemType::Point14))
        return std::unexpected("layered compressed data must start with the POINT14 item, once");
    }
    if (!ok) return ok;
    total += it.size;
  }
  if (total != record_length)
    return std::unexpected(
        fmt::format("the LASzip items add up to {} bytes per point but the header's point record length is {}", total, record_length));
  return {};
}

std::expected<void, std::string> MemoryChunk::read(std::size_t offset, std::size_t n, std::uint8_t* dst) {
  if (offset > size_ || n > size_ - offset) return std::unexpected("read beyond the chunk's bytes");
  std::memcpy(dst, data_ + offset, n);
  return {};
}

std::expected<void, std::string> decode_chunk(ChunkDecoder& dec, ChunkBytes& bytes, std::uint64_t points,
                                              std::uint16_t record_length, std::vector<std::uint8_t>& out) {
  out.clear();
  if (points == 0) return {};
  // Even runs of identical points cost about 1/1000 byte each; start from a generous share of
  // what the bytes can hold and grow as the data proves to hold more, so that a damaged count
  // cannot make us allocate far beyond what the file could contain.
  const std::uint64_t plausible = (std::uint64_t(bytes.size()) + 64) * 64;
  std::uint64_t capacity = std::min(points, plausible);
  out.resize(std::size_t(capacity) * record_length);
  if (auto ok = dec.begin(bytes, points, out.data()); !ok) return ok;
  std::uint64_t done = 1;
  while (done < points) {
    if (done == capacity) {
      capacity = std::min(points, capacity * 2);
      out.resize(std::size_t(capacity) * record_length);
    }
    const std::uint64_t n = std::min<std::uint64_t>(capacity - done, 65536);
    if (auto ok = dec.next(out.data() + std::size_t(done) * record_length, n); !ok) return ok;
    done += n;
  }
  return {};
}

std::unique_ptr<ChunkDecoder> make_chunk_decoder(Layout layout, const std::vector<Item>& items, std::uint16_t record_length) {
  if (layout == Layout::PointWise) return std::make_unique<PointWiseChunkDecoder>(items, record_length);
  return std::make_unique<LayeredChunkDecoder>(items, record_length);
}

}  // namespace ovpc::laz
