/*
 * Finds the shared object of a module, opens it and talks to the factory that its entry function
 * returns. Factory::load opens the library, looks up and calls the entry, and insists on the two
 * table functions needed to list classes. Other table functions are tested with CV_HAS where they
 * are used. The library is kept beside the factory pointer because the factory's code lives in it,
 * so the pointer has to be released before the library closes.
 */
#include "adapters/vst3/module.hpp"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

#include "adapters/vst3/texts.hpp"

namespace vst3 {

namespace fs = std::filesystem;

namespace {

std::string shown(const fs::path& p) { return lossy_utf8(p.native()); }

}  // namespace

std::expected<fs::path, std::string> resolve_binary(const fs::path& module) {
    struct stat st {};
    if (::stat(module.c_str(), &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)))
        return std::unexpected("Plugin not found: Could not find VST3 binary in bundle: " + shown(module));
    if (S_ISREG(st.st_mode)) return module;
    const fs::path folder = module / "Contents" / kBinaryFolder;
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code forms report a missing folder through ec instead of throwing. A failure
    // partway ends the loop, and the names read so far are still used.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path name = it->path().filename();
        if (name.extension() == ".so" && name.stem() != "") names.push_back(name.native());
    }
    if (names.empty())
        return std::unexpected("Failed to load plugin: " + shown(module) +
                               " has no binary this x86_64 process can load (Contents folders searched: " +
                               shown(folder) + ")");
    // Directory order is unspecified, so sorting makes the choice repeatable: of "b.so" and
    // "a.so", "a.so" is taken.
    std::sort(names.begin(), names.end());
    return folder / names.front();
}

void Library::Close::operator()(void* handle) const { ::dlclose(handle); }

std::expected<Library, std::string> Library::open(const fs::path& binary) {
    // RTLD_NOW makes an unresolved symbol fail here rather than at its first call; RTLD_LOCAL
    // keeps the module's symbols from serving libraries loaded later.
    void* h = ::dlopen(binary.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        // dlerror may return null, in which case the path stands in for the message.
        const char* e = ::dlerror();
        return std::unexpected("Failed to load plugin: " + (e ? lossy_utf8(e) : shown(binary)));
    }
    Library lib;
    lib.handle_.reset(h);
    return lib;
}

void* Library::symbol(const char* name) const { return handle_ ? ::dlsym(handle_.get(), name) : nullptr; }

std::expected<Factory, std::string> Factory::load(const fs::path& binary) {
    auto lib = Library::open(binary);
    if (!lib) return std::unexpected(lib.error());
    auto entry = reinterpret_cast<CvFactoryEntry>(lib->symbol(abi::kFactoryEntry));
    // A missing entry symbol and an entry that returns null end in the same error.
    CvPluginFactory* f = entry ? entry() : nullptr;
    if (!f) return std::unexpected(std::string("Failed to load plugin: Failed to create factory ComPtr"));
    if (!f->table || !CV_HAS(f->table, count_classes) || !CV_HAS(f->table, get_class_info)) {
        // No Factory holds f yet, so it is released by hand; lib is still open at this point and
        // closes on return.
        if (f->table && CV_HAS(f->table, release)) f->table->release(f);
        return std::unexpected(std::string("VST3 interface error: the factory lacks its class list"));
    }
    return Factory(std::move(*lib), f);
}

Factory& Factory::operator=(Factory&& other) noexcept {
    if (this != &other) {
        // This must come first: assigning lib_ closes the old library, and with it goes the code
        // that release() calls.
        release();
        lib_ = std::move(other.lib_);
        factory_ = std::exchange(other.factory_, nullptr);
    }
    return *this;
}

// A destructor's body runs before the members are destroyed, so lib_ is still open during the
// release.
Factory::~Factory() { release(); }

void Factory::release() {
    if (factory_ && CV_HAS(factory_->table, release)) factory_->table->release(factory_);
    factory_ = nullptr;
}

std::expected<FactoryInfo, std::string> Factory::info() const {
    CvFactoryInfo raw{};
    if (!CV_HAS(factory_->table, get_factory_info) || factory_->table->get_factory_info(factory_, &raw) != cv_ok)
        return std::unexpected(std::string("VST3 interface error: the factory gives no information"));
    return FactoryInfo{from_field(raw.vendor), from_field(raw.url), from_field(raw.email), raw.flags};
}

// A negative count becomes 0, so loops over the classes do not run.
std::int32_t Factory::count_classes() const { return std::max(0, factory_->table->count_classes(factory_)); }

// Only the plain description is required. When one of the other two is lacking or fails, its texts
// stay empty and the class is still returned.
std::optional<ClassInfo> Factory::class_info(std::int32_t index) const {
    CvClassInfo raw{};
    if (factory_->table->get_class_info(factory_, index, &raw) != cv_ok) return std::nullopt;
    ClassInfo c;
    std::memcpy(c.cid, raw.cid, sizeof c.cid);
    c.cardinality = raw.cardinality;
    c.category = from_field(raw.category);
    c.name = from_field(raw.name);
    CvClassInfo2 two{};
    if (CV_HAS(factory_->table, get_class_info2) && factory_->table->get_class_info2(factory_, index, &two) == cv_ok) {
        c.sub_categories = from_field(two.sub_categories);
        c.vendor = from_field(two.vendor);
        c.version = from_field(two.version);
    }
    CvClassInfoW w{};
    if (CV_HAS(factory_->table, get_class_info_unicode) &&
        factory_->table->get_class_info_unicode(factory_, index, &w) == cv_ok) {
        c.unicode_name = from_field(w.name);
        c.unicode_sub_categories = from_field(w.sub_categories);
    }
    return c;
}

// An ok result with a null pointer counts as a failure too. The instance comes back as a raw
// pointer and runs code of the opened library, so it must be released before that library closes.
std::expected<CvComponent*, std::string> Factory::create_component(const std::uint8_t cid[16]) const {
    void* out = nullptr;
    if (!CV_HAS(factory_->table, create_instance) ||
        factory_->table->create_instance(factory_, cid, abi::kComponentInterface, &out) != cv_ok || !out)
        return std::unexpected(std::string("VST3 interface error: the class gives no component"));
    return static_cast<CvComponent*>(out);
}

// Works as create_component does but asks for the controller interface; cid must name a class that
// offers it.
std::expected<CvController*, std::string> Factory::create_controller(const std::uint8_t cid[16]) const {
    void* out = nullptr;
    if (!CV_HAS(factory_->table, create_instance) ||
        factory_->table->create_instance(factory_, cid, abi::kControllerInterface, &out) != cv_ok || !out)
        return std::unexpected(std::string("VST3 interface error: the class gives no edit controller"));
    return static_cast<CvController*>(out);
}

}  // namespace vst3
