// The managed state registry: one value per type for the life of the
// process, handed to commands by type. The first registration of a type
// wins; later ones leave it as it is. Nothing is ever unregistered, so a
// reference taken from the registry stays valid until the process ends.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>
#include <utility>

namespace vpos {

class StateRegistry {
 public:
  // Registers value unless a value of type T is already present. Returns
  // true when this call registered it.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::unique_lock lock(mutex_);
    return values_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  template <class T, class... Args>
  bool emplace(Args&&... args) {
    std::unique_lock lock(mutex_);
    auto key = std::type_index(typeid(T));
    if (values_.contains(key)) return false;
    values_.emplace(key, std::make_shared<T>(std::forward<Args>(args)...));
    return true;
  }

  // The registered value of type T, or nullptr.
  template <class T>
  T* try_get() const {
    std::shared_lock lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

  // Shared ownership of the registered value, or nullptr.
  template <class T>
  std::shared_ptr<T> shared() const {
    std::shared_lock lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  template <class T>
  bool has() const {
    return try_get<T>() != nullptr;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace vpos
