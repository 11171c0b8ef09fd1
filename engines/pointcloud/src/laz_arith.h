#pragma once
/// Entropy decoding for LAZ point data: the adaptive arithmetic decoder, its symbol and bit
/// models, and the integer decompressor built on them. The bit-exact behaviour follows the
/// published LASzip format; every read is bounded so that damaged input can only produce a
/// wrong value or a reported overrun, never an out-of-bounds access or an endless loop.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ovpc::laz {

/// Supplies a byte source with its next window of data (for data read from a file piecewise).
class ByteFeed {
 public:
  virtual ~ByteFeed() = default;
  /// Points `p` at the next bytes and answers how many there are; 0 at the end of the data.
  virtual std::size_t fill(const std::uint8_t*& p) = 0;
};

/// A bounded byte source. Reading past the end yields zero bytes and counts the overrun; a
/// decoder whose source overran by more than a few bytes is reading damaged data.
class ByteSource {
 public:
  ByteSource() = default;
  ByteSource(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
  explicit ByteSource(ByteFeed* feed) : feed_(feed) {}

  std::uint8_t next() {
    if (p_ < end_) return *p_++;
    return next_window();
  }
  /// Bytes requested beyond the end of the data.
  std::size_t overrun() const { return overrun_; }

 private:
  std::uint8_t next_window() {
    if (feed_) {
      const std::size_t n = feed_->fill(p_);
      if (n) {
        end_ = p_ + n;
        return *p_++;
      }
      feed_ = nullptr;
      p_ = end_ = nullptr;
    }
    ++overrun_;
    return 0;
  }

  const std::uint8_t* p_ = nullptr;
  const std::uint8_t* end_ = nullptr;
  ByteFeed* feed_ = nullptr;
  std::size_t overrun_ = 0;
};

inline constexpr std::uint32_t kMinLength = 0x01000000U;
inline constexpr std::uint32_t kMaxLength = 0xFFFFFFFFU;
inline constexpr std::uint32_t kBitLengthShift = 13;
inline constexpr std::uint32_t kBitMaxCount = 1U << kBitLengthShift;
inline constexpr std::uint32_t kSymLengthShift = 15;
inline constexpr std::uint32_t kSymMaxCount = 1U << kSymLengthShift;

/// Adaptive model of a binary decision.
struct BitModel {
  std::uint32_t bit_0_count = 1;
  std::uint32_t bit_count = 2;
  std::uint32_t bit_0_prob = 1U << (kBitLengthShift - 1);
  std::uint32_t update_cycle = 4;
  std::uint32_t bits_until_update = 4;

  void reset() { *this = BitModel{}; }
  void update();
};

/// Adaptive model of an alphabet of 2..2048 symbols, with a look-up table for large alphabets.
class SymbolModel {
 public:
  SymbolModel() = default;
  explicit SymbolModel(std::uint32_t symbols) { init(symbols); }
  /// Sets the alphabet size and resets to the equiprobable state.
  void init(std::uint32_t symbols);
  /// Resets to the equiprobable state, keeping the alphabet size.
  void reset();
  bool ready() const { return symbols_ != 0; }
  void update();

  std::uint32_t* distribution = nullptr;
  std::uint32_t* symbol_count = nullptr;
  std::uint32_t* decoder_table = nullptr;
  std::uint32_t symbols_ = 0;
  std::uint32_t last_symbol = 0;
  std::uint32_t table_size = 0;
  std::uint32_t table_shift = 0;
  std::uint32_t total_count = 0;
  std::uint32_t update_cycle = 0;
  std::uint32_t symbols_until_update = 0;

  SymbolModel(const SymbolModel& o) { copy_from(o); }
  SymbolModel& operator=(const SymbolModel& o) {
    if (this != &o) copy_from(o);
    return *this;
  }
  SymbolModel(SymbolModel&&) noexcept = default;
  SymbolModel& operator=(SymbolModel&&) noexcept = default;

 private:
  void copy_from(const SymbolModel& o);
  void bind();
  std::vector<std::uint32_t> storage_;
};

/// The arithmetic decoder over one byte source.
class ArithmeticDecoder {
 public:
  /// Starts decoding: reads the first four bytes of the stream.
  void init(ByteSource* src) {
    src_ = src;
    length_ = kMaxLength;
    value_ = (std::uint32_t(src_->next()) << 24);
    value_ |= (std::uint32_t(src_->next()) << 16);
    value_ |= (std::uint32_t(src_->next()) << 8);
    value_ |= std::uint32_t(src_->next());
  }

  std::uint32_t decode_bit(BitModel& m) {
    const std::uint32_t x = m.bit_0_prob * (length_ >> kBitLengthShift);
    std::uint32_t sym;
    if (value_ < x) {
      sym = 0;
      length_ = x;
      ++m.bit_0_count;
    } else {
      sym = 1;
      value_ -= x;
      length_ -= x;
    }
    if (length_ < kMinLength) renorm();
    if (--m.bits_until_update == 0) m.update();
    return sym;
  }

  std::uint32_t decode_symbol(SymbolModel& m) {
    std::uint32_t n, sym, x, y = length_;
    if (m.decoder_table) {
      length_ >>= kSymLengthShift;
      const std::uint32_t dv = value_ / length_;
      std::uint32_t t = dv >> m.table_shift;
      // Only damaged data can point past the table; clamp so the look-up stays inside it.
      if (t > m.table_size) t = m.table_size;
      sym = m.decoder_table[t];
      n = m.decoder_table[t + 1] + 1;
      while (n > sym + 1) {
        const std::uint32_t k = (sym + n) >> 1;
        if (m.distribution[k] > dv)
          n = k;
        else
          sym = k;
      }
      x = m.distribution[sym] * length_;
      if (sym != m.last_symbol) y = m.distribution[sym + 1] * length_;
    } else {
      x = sym = 0;
      length_ >>= kSymLengthShift;
      n = m.symbols_;
      std::uint32_t k = n >> 1;
      do {
        const std::uint32_t z = length_ * m.distribution[k];
        if (z > value_) {
          n = k;
          y = z;
        } else {
          sym = k;
          x = z;
        }
      } while ((k = (sym + n) >> 1) != sym);
    }
    value_ -= x;
    length_ = y - x;
    if (length_ < kMinLength) renorm();
    ++m.symbol_count[sym];
    if (--m.symbols_until_update == 0) m.update();
    return sym;
  }

  std::uint32_t read_bit() {
    length_ >>= 1;
    const std::uint32_t sym = value_ / length_;
    value_ -= length_ * sym;
    if (length_ < kMinLength) renorm();
    return sym & 1U;
  }

  std::uint32_t read_bits(std::uint32_t bits) {
    if (bits > 19) {
      const std::uint32_t lower = read_short();
      const std::uint32_t upper = read_bits(bits - 16) << 16;
      return upper | lower;
    }
    length_ >>= bits;
    const std::uint32_t sym = value_ / length_;
    value_ -= length_ * sym;
    if (length_ < kMinLength) renorm();
    return sym & ((1U << bits) - 1U);
  }

  std::uint32_t read_short() {
    length_ >>= 16;
    const std::uint32_t sym = value_ / length_;
    value_ -= length_ * sym;
    if (length_ < kMinLength) renorm();
    return sym & 0xFFFFU;
  }

  std::uint32_t read_int() {
    const std::uint32_t lower = read_short();
    const std::uint32_t upper = read_short();
    return (upper << 16) | lower;
  }

  std::uint64_t read_int64() {
    const std::uint64_t lower = read_int();
    const std::uint64_t upper = read_int();
    return (upper << 32) | lower;
  }

 private:
  void renorm() {
    // At most three shifts bring any non-zero length back above the minimum; a zero length
    // only arises from damaged data and is replaced so decoding always moves on.
    if (length_ == 0) length_ = kMaxLength;
    do {
      value_ = (value_ << 8) | src_->next();
    } while ((length_ <<= 8) < kMinLength);
  }

  ByteSource* src_ = nullptr;
  std::uint32_t value_ = 0;
  std::uint32_t length_ = kMaxLength;
};

/// Decompresses integers as corrections to a prediction, in one of several contexts.
class IntegerDecompressor {
 public:
  IntegerDecompressor() = default;
  IntegerDecompressor(std::uint32_t bits, std::uint32_t contexts = 1, std::uint32_t bits_high = 8,
                      std::uint32_t range = 0) {
    setup(bits, contexts, bits_high, range);
  }
  void setup(std::uint32_t bits, std::uint32_t contexts = 1, std::uint32_t bits_high = 8,
             std::uint32_t range = 0);
  /// Resets every model to its initial state (done at the start of each chunk).
  void init();

  std::int32_t decompress(ArithmeticDecoder& dec, std::int32_t pred, std::uint32_t context = 0) {
    const std::int32_t corr = read_corrector(dec, bits_models_[context]);
    std::uint32_t real = std::uint32_t(pred) + std::uint32_t(corr);
    if (std::int32_t(real) < 0)
      real += corr_range_;
    else if (real >= corr_range_ && corr_range_ != 0)
      real -= corr_range_;
    return std::int32_t(real);
  }

  /// The magnitude class of the last correction (used by callers to pick contexts).
  std::uint32_t k() const { return k_; }

 private:
  std::int32_t read_corrector(ArithmeticDecoder& dec, SymbolModel& mbits) {
    std::int32_t c;
    k_ = dec.decode_symbol(mbits);
    if (k_) {
      if (k_ < 32) {
        std::uint32_t v;
        if (k_ <= bits_high_) {
          v = dec.decode_symbol(correctors_[k_]);
        } else {
          const std::uint32_t k1 = k_ - bits_high_;
          v = dec.decode_symbol(correctors_[k_]);
          const std::uint32_t v1 = dec.read_bits(k1);
          v = (v << k1) | v1;
        }
        // Map the k-bit value back onto the corrections -(2^k - 1) .. -2^(k-1) and 2^(k-1) .. 2^k.
        std::int64_t cv = v;
        if (cv >= (std::int64_t(1) << (k_ - 1)))
          cv += 1;
        else
          cv -= (std::int64_t(1) << k_) - 1;
        c = std::int32_t(std::uint32_t(std::uint64_t(cv)));
      } else {
        c = corr_min_;
      }
    } else {
      c = std::int32_t(dec.decode_bit(corrector0_));
    }
    return c;
  }

  std::uint32_t bits_ = 16;
  std::uint32_t contexts_ = 1;
  std::uint32_t bits_high_ = 8;
  std::uint32_t corr_bits_ = 16;
  std::uint32_t corr_range_ = 0;  // 0 stands for the full 2^32 range
  std::int32_t corr_min_ = 0;
  std::uint32_t k_ = 0;
  std::vector<SymbolModel> bits_models_;
  BitModel corrector0_;
  std::vector<SymbolModel> correctors_;  // index 1..corr_bits
};

/// Running median of the last five values (a cheap predictor for coordinate differences).
struct Median5 {
  std::int32_t v[5] = {0, 0, 0, 0, 0};
  bool high = true;

  void init() { *this = Median5{}; }
  std::int32_t get() const { return v[2]; }
  void add(std::int32_t x) {
    if (high) {
      if (x < v[2]) {
        v[4] = v[3];
        v[3] = v[2];
        if (x < v[0]) {
          v[2] = v[1];
          v[1] = v[0];
          v[0] = x;
        } else if (x < v[1]) {
          v[2] = v[1];
          v[1] = x;
        } else {
          v[2] = x;
        }
      } else {
        if (x < v[3]) {
          v[4] = v[3];
          v[3] = x;
        } else {
          v[4] = x;
        }
        high = false;
      }
    } else {
      if (v[2] < x) {
        v[0] = v[1];
        v[1] = v[2];
        if (v[4] < x) {
          v[2] = v[3];
          v[3] = v[4];
          v[4] = x;
        } else if (v[3] < x) {
          v[2] = v[3];
          v[3] = x;
        } else {
          v[2] = x;
        }
      } else {
        if (v[1] < x) {
          v[0] = v[1];
          v[1] = x;
        } else {
          v[0] = x;
        }
        high = true;
      }
    }
  }
};

}  // namespace ovpc::laz
