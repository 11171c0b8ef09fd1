#include "laz_arith.h"

namespace ovpc::laz {

void BitModel::update() {
  // Halve the counts when the threshold is reached.
  if ((bit_count += update_cycle) > kBitMaxCount) {
    bit_count = (bit_count + 1) >> 1;
    bit_0_count = (bit_0_count + 1) >> 1;
    if (bit_0_count == bit_count) ++bit_count;
  }
  const std::uint32_t scale = 0x80000000U / bit_count;
  bit_0_prob = (bit_0_count * scale) >> (31 - kBitLengthShift);
  update_cycle = (5 * update_cycle) >> 2;
  if (update_cycle > 64) update_cycle = 64;
  bits_until_update = update_cycle;
}

void SymbolModel::bind() {
  distribution = storage_.data();
  symbol_count = distribution + symbols_;
  decoder_table = table_size ? distribution + 2 * symbols_ : nullptr;
}

void SymbolModel::copy_from(const SymbolModel& o) {
  storage_ = o.storage_;
  symbols_ = o.symbols_;
  last_symbol = o.last_symbol;
  table_size = o.table_size;
  table_shift = o.table_shift;
  total_count = o.total_count;
  update_cycle = o.update_cycle;
  symbols_until_update = o.symbols_until_update;
  if (symbols_) {
    bind();
  } else {
    distribution = symbol_count = decoder_table = nullptr;
  }
}

void SymbolModel::init(std::uint32_t symbols) {
  if (symbols != symbols_) {
    symbols_ = symbols;
    last_symbol = symbols - 1;
    if (symbols > 16) {
      std::uint32_t table_bits = 3;
      while (symbols > (1U << (table_bits + 2))) ++table_bits;
      table_size = 1U << table_bits;
      table_shift = kSymLengthShift - table_bits;
      storage_.assign(2 * symbols + table_size + 2, 0);
    } else {
      table_size = table_shift = 0;
      storage_.assign(2 * symbols, 0);
    }
    bind();
  }
  reset();
}

void SymbolModel::reset() {
  total_count = 0;
  update_cycle = symbols_;
  for (std::uint32_t k = 0; k < symbols_; ++k) symbol_count[k] = 1;
  update();
  symbols_until_update = update_cycle = (symbols_ + 6) >> 1;
}

void SymbolModel::update() {
  // Halve the counts when the threshold is reached.
  if ((total_count += update_cycle) > kSymMaxCount) {
    total_count = 0;
    for (std::uint32_t n = 0; n < symbols_; ++n) total_count += (symbol_count[n] = (symbol_count[n] + 1) >> 1);
  }
  std::uint32_t sum = 0, s = 0;
  const std::uint32_t scale = 0x80000000U / total_count;
  if (table_size == 0) {
    for (std::uint32_t k = 0; k < symbols_; ++k) {
      distribution[k] = (scale * sum) >> (31 - kSymLengthShift);
      sum += symbol_count[k];
    }
  } else {
    for (std::uint32_t k = 0; k < symbols_; ++k) {
      distribution[k] = (scale * sum) >> (31 - kSymLengthShift);
      sum += symbol_count[k];
      const std::uint32_t w = distribution[k] >> table_shift;
      while (s < w) decoder_table[++s] = k - 1;
    }
    decoder_table[0] = 0;
    while (s <= table_size) decoder_table[++s] = symbols_ - 1;
  }
  update_cycle = (5 * update_cycle) >> 2;
  const std::uint32_t max_cycle = (symbols_ + 6) << 3;
  if (update_cycle > max_cycle) update_cycle = max_cycle;
  symbols_until_update = update_cycle;
}

void IntegerDecompressor::setup(std::uint32_t bits, std::uint32_t contexts, std::uint32_t bits_high,
                                std::uint32_t range) {
  bits_ = bits;
  contexts_ = contexts;
  bits_high_ = bits_high;
  if (range) {
    corr_bits_ = 0;
    corr_range_ = range;
    while (range) {
      range >>= 1;
      ++corr_bits_;
    }
    if (corr_range_ == (1U << (corr_bits_ - 1))) --corr_bits_;
    corr_min_ = -std::int32_t(corr_range_ / 2);
  } else if (bits && bits < 32) {
    corr_bits_ = bits;
    corr_range_ = 1U << bits;
    corr_min_ = -std::int32_t(corr_range_ / 2);
  } else {
    corr_bits_ = 32;
    corr_range_ = 0;
    corr_min_ = INT32_MIN;
  }
  bits_models_.assign(contexts_, SymbolModel{});
  for (auto& m : bits_models_) m.init(corr_bits_ + 1);
  correctors_.assign(corr_bits_ + 1, SymbolModel{});
  for (std::uint32_t i = 1; i <= corr_bits_; ++i) correctors_[i].init(i <= bits_high_ ? (1U << i) : (1U << bits_high_));
  corrector0_.reset();
  k_ = 0;
}

void IntegerDecompressor::init() {
  for (auto& m : bits_models_) m.reset();
  for (std::uint32_t i = 1; i <= corr_bits_; ++i) correctors_[i].reset();
  corrector0_.reset();
  k_ = 0;
}

}  // namespace ovpc::laz
