/*
 * Builds libmosquitto client handles for the broker outputs, turns libmosquitto's result codes
 * into text, and supplies the retry back-off. InitBrokerLibrary must run before NewBrokerHandle.
 * Each setting step in NewBrokerHandle runs only while the step before it succeeded, so *rc keeps
 * the first failing code.
 */
#include "broker_link.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <cerrno>
#include <cstring>

namespace zylgate {
namespace {

// Without a CA file, the system's certificates.
constexpr const char *kSystemCertificates = "/etc/ssl/certs";

}  // namespace

void InitBrokerLibrary() {
  // A function-local static runs the library set-up only on the first call, even when several
  // threads call at once; the result is stored only to force that single call.
  static const int initialised = mosquitto_lib_init();
  (void)initialised;
}

mosquitto *NewBrokerHandle(const MqttConfig &config, size_t window, const BrokerWill &will, void *owner, int *rc) {
  mosquitto *handle = mosquitto_new(config.clientId.c_str(), true, owner);
  if (!handle) {
    *rc = MOSQ_ERR_NOMEM;
    return nullptr;
  }
  *rc = mosquitto_int_option(handle, MOSQ_OPT_PROTOCOL_VERSION,
                             config.protocol == 5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
  if (*rc == MOSQ_ERR_SUCCESS) *rc = mosquitto_max_inflight_messages_set(handle, static_cast<unsigned>(window));
  if (*rc == MOSQ_ERR_SUCCESS && !config.username.empty())
    *rc = mosquitto_username_pw_set(handle, config.username.c_str(),
                                    config.password.empty() ? nullptr : config.password.c_str());
  // Without a ca_file, the CA path argument names the system certificate folder instead, so
  // exactly one of the two CA arguments is non-null.
  if (*rc == MOSQ_ERR_SUCCESS && config.tls)
    *rc = mosquitto_tls_set(handle, config.caFile.empty() ? nullptr : config.caFile.c_str(),
                            config.caFile.empty() ? kSystemCertificates : nullptr,
                            config.certFile.empty() ? nullptr : config.certFile.c_str(),
                            config.keyFile.empty() ? nullptr : config.keyFile.c_str(), nullptr);
  if (*rc == MOSQ_ERR_SUCCESS)
    *rc = mosquitto_will_set_v5(handle, will.topic.c_str(), static_cast<int>(will.payload.size()),
                                will.payload.data(), will.qos, will.retain, nullptr);
  // The handle is returned even when a later setting step failed; *rc then holds that step's code,
  // which the caller checks before using the handle.
  return handle;
}

std::string BrokerErrorText(int rc) {
  // MOSQ_ERR_ERRNO means the cause is in errno, so the C library's text describes it; every other
  // code has libmosquitto's own text.
  std::string text = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

BackOff BrokerRetry() { return BackOff(std::chrono::seconds(1), std::chrono::seconds(60), 0.2); }

}  // namespace zylgate
