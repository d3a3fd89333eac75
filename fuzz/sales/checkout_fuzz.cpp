// Checkout validation over carts built from arbitrary bytes, with amounts
// reaching the ends of the 64-bit range. No input may crash or overflow (the
// undefined-behaviour sanitizer reports signed overflow), and an accepted
// cart must settle to figures that agree with its payments.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <limits>

#include "sales/checkout.hpp"

namespace {

int64_t amount(FuzzedDataProvider& p) {
  switch (p.ConsumeIntegralInRange<int>(0, 4)) {
    case 0: return p.ConsumeIntegral<int64_t>();
    case 1: return p.ConsumeIntegralInRange<int64_t>(-100000, 100000);
    case 2:
      return p.PickValueInArray<int64_t>({std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                                          9007199254740991LL, -9007199254740991LL, 0, 1, -1, 1000, -1000});
    default: return p.ConsumeIntegralInRange<int64_t>(-10, 10) * 1000;
  }
}

std::string text(FuzzedDataProvider& p) {
  return p.PickValueInArray<const char*>({"x", "", " ", "\xc2\xa0", "\xe3\x80\x80 a", "\xff", "Tea"});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider p(data, size);
  vpos::CommitSaleInput in;
  in.sale_id = text(p);
  in.shift_id = text(p);
  in.employee_id = text(p);
  if (p.ConsumeBool()) in.customer_id = "c";
  int lines = p.ConsumeIntegralInRange<int>(0, 6);
  for (int k = 0; k < lines; ++k) {
    vpos::SaleLineInput l;
    l.title_snapshot = text(p);
    l.qty_milli = amount(p);
    l.unit_price = amount(p);
    l.unit_cost = amount(p);
    l.line_discount = amount(p);
    l.tax_rate_bp = p.ConsumeBool() ? p.ConsumeIntegralInRange<int64_t>(-1, 10001) : amount(p);
    l.tax_amount = amount(p);
    l.line_total = amount(p);
    l.is_weight_line = p.ConsumeBool();
    in.lines.push_back(l);
  }
  in.totals = {amount(p), amount(p), amount(p), amount(p)};
  int pays = p.ConsumeIntegralInRange<int>(0, 5);
  for (int k = 0; k < pays; ++k) {
    vpos::PaymentInput pay;
    pay.method = p.PickValueInArray<const char*>({"cash", "card", "wallet", "credit", "Cash", ""});
    pay.amount = amount(p);
    if (p.ConsumeBool()) pay.tendered = amount(p);
    in.payments.push_back(pay);
  }

  auto s = vpos::validate_checkout(in);
  if (!s) return 0;
  if (s->cash_tendered < 0 || s->change_given < 0 || s->credit_charged < 0 || s->cash_refunded < 0) std::abort();
  if (s->change_given > s->cash_tendered) std::abort();
  if (in.totals.total == 0 && !in.payments.empty()) std::abort();
  __int128 paid = 0;
  for (const auto& pay : in.payments) paid += pay.amount;
  if (paid != in.totals.total) std::abort();
  return 0;
}
