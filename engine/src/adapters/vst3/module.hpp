#pragma once
// Loading a plug-in module into this process: resolving a bundle to its
// binary (<name>.vst3/Contents/x86_64-linux/<name>.so), opening it, and the
// factory it hands out with the descriptions of its classes. Error texts
// begin with the kind of failure ("Plugin not found: ", "Failed to load
// plugin: ", "VST3 interface error: ").

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapters/vst3/plugin_abi.hpp"

namespace vst3 {

inline constexpr const char* kBinaryFolder = "x86_64-linux";

// The binary of a module path: a file is its own binary; a bundle folder's
// is the first entry (by name) ending in ".so" in Contents/x86_64-linux.
std::expected<std::filesystem::path, std::string> resolve_binary(const std::filesystem::path& module);

struct FactoryInfo {
    std::string vendor;
    std::string url;
    std::string email;
    std::int32_t flags = 0;
};

// One class as the factory's three descriptions give it; texts of a
// description the factory lacks stay empty.
struct ClassInfo {
    std::uint8_t cid[16]{};
    std::int32_t cardinality = 0;
    std::string category;
    std::string name;
    // Extended description.
    std::string sub_categories;
    std::string vendor;
    std::string version;
    // Unicode description.
    std::string unicode_name;
    std::string unicode_sub_categories;
};

// An opened binary; closing it unloads the module's code.
class Library {
public:
    static std::expected<Library, std::string> open(const std::filesystem::path& binary);
    void* symbol(const char* name) const;

private:
    struct Close {
        void operator()(void* handle) const;
    };
    std::unique_ptr<void, Close> handle_;
};

// A module's factory; it is released before its library is closed.
class Factory {
public:
    static std::expected<Factory, std::string> load(const std::filesystem::path& binary);

    Factory(Factory&&) noexcept = default;
    Factory& operator=(Factory&&) noexcept;
    Factory(const Factory&) = delete;
    Factory& operator=(const Factory&) = delete;
    ~Factory();

    std::expected<FactoryInfo, std::string> info() const;
    std::int32_t count_classes() const;
    // None when the class's plain description cannot be read.
    std::optional<ClassInfo> class_info(std::int32_t index) const;
    // An instance of class cid with the base component interface.
    std::expected<CvComponent*, std::string> create_component(const std::uint8_t cid[16]) const;
    // An instance of class cid with the edit controller interface.
    std::expected<CvController*, std::string> create_controller(const std::uint8_t cid[16]) const;

private:
    Factory(Library lib, CvPluginFactory* f) : lib_(std::move(lib)), factory_(f) {}
    void release();
    Library lib_;
    CvPluginFactory* factory_ = nullptr;
};

}  // namespace vst3
