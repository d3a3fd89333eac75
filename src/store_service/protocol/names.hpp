// Fixed names both programs agree on.
//
// The store's certificate names one DNS host, kStoreHostName, and nothing
// else (no address): a register connects to the address in its connection
// file, sends kStoreHostName as the TLS server name and verifies the
// certificate against it, trusting that one certificate only. The name is
// never looked up anywhere (".invalid" cannot resolve).
#pragma once

namespace vpos {

inline constexpr const char* kStoreHostName = "store.vorthanepos.invalid";
// The common name of every store certificate: a fixed 22-character label.
inline constexpr const char* kStoreCertificateLabel = "VorthanePOS store cert";

}  // namespace vpos
