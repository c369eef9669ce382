/*
 * Builds cache keys for derived weight forms and keeps the forms made in a mutex-guarded map that
 * the graphs of a model share. A key joins the kind with each source's type and shape, plus either
 * its mapped address and length or, for a small inline constant, its raw bytes. Any other source
 * makes the form uncacheable.
 */
#include "platform/coreml/exec/DerivedWeights.h"

#include <cstdint>

namespace parlwise::coreml::exec {

namespace {

// Constants of their own up to this size (biases written inline, scalars) key by their bytes.
constexpr size_t kKeyedByValue = 256;

}  // namespace

std::optional<std::string> DerivedWeights::key(const std::string& kind, const std::vector<const mil::HostTensor*>& sources) {
  std::string key = kind;
  for (const mil::HostTensor* t : sources) {
    key += '|';
    // A null source still adds its separator, so each source's position stays visible in the key.
    if (!t) continue;
    key += std::to_string(int(t->dtype)) + mil::shapeText(t->shape);
    if (t->bytes.isView()) {
      // A view is keyed by address and length, for example "@<address>+4096", which stands for its
      // content only while the mapping stays in place.
      key += '@' + std::to_string(reinterpret_cast<uintptr_t>(t->bytes.data())) + '+' + std::to_string(t->bytes.size());
    } else if (t->bytes.size() <= kKeyedByValue && t->strings.empty()) {
      // Small owned constants without strings are keyed by their raw bytes, which may include zero
      // bytes; std::string holds them as is.
      key += '=';
      key.append(reinterpret_cast<const char*>(t->bytes.data()), t->bytes.size());
    } else {
      return std::nullopt;
    }
  }
  return key;
}

std::shared_ptr<const void> DerivedWeights::find(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = made_.find(key);
  return it == made_.end() ? nullptr : it->second;
}

void DerivedWeights::keep(const std::string& key, std::shared_ptr<const void> made) {
  std::lock_guard lock(mutex_);
  // emplace keeps the first form stored under a key, so a later keep with the same key leaves the
  // map unchanged.
  made_.emplace(key, std::move(made));
}

}  // namespace parlwise::coreml::exec
