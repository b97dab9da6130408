/*
 * Turns an SSPI or certificate status code into readable text: the system's message for the code,
 * then its symbolic name when the code is in a fixed table, and always the code in hex. When the
 * system has no message and the name is unknown, the word "status" stands in.
 */
#define SECURITY_WIN32
#include "platform/http/sspi_status_win.h"

#include <windows.h>
#include <wincrypt.h>
#include <security.h>
#include <sspi.h>

#include <cstdio>

#include "platform/os/system_message_win.h"

namespace http {

std::string SspiStatusText(long code) {
  // Built once; if two entries share a value, every match is appended in table order.
  static const struct {
    long code;
    const char* name;
  } kNames[] = {
      {static_cast<long>(SEC_E_UNTRUSTED_ROOT), "SEC_E_UNTRUSTED_ROOT"},
      {static_cast<long>(SEC_E_CERT_EXPIRED), "SEC_E_CERT_EXPIRED"},
      {static_cast<long>(SEC_E_WRONG_PRINCIPAL), "SEC_E_WRONG_PRINCIPAL"},
      {static_cast<long>(SEC_E_ILLEGAL_MESSAGE), "SEC_E_ILLEGAL_MESSAGE"},
      {static_cast<long>(SEC_E_ALGORITHM_MISMATCH), "SEC_E_ALGORITHM_MISMATCH"},
      {static_cast<long>(SEC_E_INTERNAL_ERROR), "SEC_E_INTERNAL_ERROR"},
      {static_cast<long>(SEC_E_DECRYPT_FAILURE), "SEC_E_DECRYPT_FAILURE"},
      {static_cast<long>(SEC_E_MESSAGE_ALTERED), "SEC_E_MESSAGE_ALTERED"},
      {static_cast<long>(SEC_E_NO_CREDENTIALS), "SEC_E_NO_CREDENTIALS"},
      {static_cast<long>(SEC_E_SECPKG_NOT_FOUND), "SEC_E_SECPKG_NOT_FOUND"},
      {static_cast<long>(SEC_E_LOGON_DENIED), "SEC_E_LOGON_DENIED"},
      {static_cast<long>(SEC_E_INVALID_TOKEN), "SEC_E_INVALID_TOKEN"},
      {static_cast<long>(SEC_E_TARGET_UNKNOWN), "SEC_E_TARGET_UNKNOWN"},
      {static_cast<long>(SEC_E_NO_AUTHENTICATING_AUTHORITY), "SEC_E_NO_AUTHENTICATING_AUTHORITY"},
      {static_cast<long>(CERT_E_EXPIRED), "CERT_E_EXPIRED"},
      {static_cast<long>(CERT_E_UNTRUSTEDROOT), "CERT_E_UNTRUSTEDROOT"},
      {static_cast<long>(CERT_E_CN_NO_MATCH), "CERT_E_CN_NO_MATCH"},
      {static_cast<long>(CERT_E_CHAINING), "CERT_E_CHAINING"},
      {static_cast<long>(CERT_E_WRONG_USAGE), "CERT_E_WRONG_USAGE"},
      {static_cast<long>(TRUST_E_CERT_SIGNATURE), "TRUST_E_CERT_SIGNATURE"},
  };
  std::string text = os::SystemMessage(static_cast<unsigned long>(code));
  for (const auto& known : kNames) {
    // The name follows the system text, so both show when a message exists; with no message the
    // name is used alone.
    if (known.code == code) text = text.empty() ? known.name : text + " " + known.name;
  }
  char hex[16];
  // Sixteen bytes fit "0x", eight hex digits and the terminator, since unsigned long is 32 bits on
  // Windows and a negative status prints in full.
  std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
  return (text.empty() ? std::string("status") : text) + " (" + hex + ")";
}

}  // namespace http
