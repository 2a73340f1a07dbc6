#pragma once
// Stand-ins for the system the hidraw backend reads: a temporary directory
// holding a sysfs tree laid out as the kernel lays out hidraw nodes, and a
// device directory whose nodes the tests point at character devices of their own.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace qm::test {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        std::string name = (fs::temp_directory_path() / "quillmere-XXXXXX").string();
        if (mkdtemp(name.data())) path_ = name;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

inline void writeFile(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// The USB device a HID device sits on: the attributes the backend reads from it.
struct UsbDevice {
    std::string idVendor;
    std::string idProduct;
    std::string bcdDevice;
    std::optional<std::string> serial = std::nullopt;
};

inline std::string hidUevent(const std::string& hidId) {
    return "DRIVER=hid-generic\nHID_ID=" + hidId + "\nHID_NAME=Test Device\nHID_PHYS=usb-0000:00:14.0-1/input0\n";
}

class FakeSysfs {
public:
    explicit FakeSysfs(const fs::path& top) : sys_(top / "sys"), dev_(top / "dev") {
        fs::create_directories(sys_ / "class" / "hidraw");
        fs::create_directories(dev_);
    }
    const fs::path& sys() const { return sys_; }
    const fs::path& dev() const { return dev_; }

    // hidraw<n> as the kernel lays it out:
    //   devices/.../usb1/1-<n>/1-<n>:1.0/<hid>/hidraw/hidraw<n>, its `device` link
    //   to <hid>, and class/hidraw/hidraw<n> linked to the node's directory.
    // Without a USB device the HID device is a virtual one. No uevent file when
    // `uevent` is empty. `dev` is the node's device number ("major:minor").
    void addNode(unsigned n, const std::optional<std::string>& uevent, const std::optional<UsbDevice>& usb,
                 const std::string& dev = "") {
        const std::string id = std::to_string(n);
        fs::path hid;
        if (usb) {
            const fs::path usbDevice = sys_ / "devices" / "pci0000:00" / "0000:00:14.0" / "usb1" / ("1-" + id);
            writeFile(usbDevice / "idVendor", usb->idVendor + "\n");
            writeFile(usbDevice / "idProduct", usb->idProduct + "\n");
            writeFile(usbDevice / "bcdDevice", usb->bcdDevice + "\n");
            if (usb->serial) writeFile(usbDevice / "serial", *usb->serial + "\n");
            hid = usbDevice / ("1-" + id + ":1.0") / ("0003:04D8:003C." + id);
        } else {
            hid = sys_ / "devices" / "virtual" / "misc" / "uhid" / ("0003:04D8:003C." + id);
        }
        const fs::path node = hid / "hidraw" / ("hidraw" + id);
        fs::create_directories(node);
        if (uevent) writeFile(hid / "uevent", *uevent);
        if (!dev.empty()) writeFile(node / "dev", dev + "\n");
        fs::create_directory_symlink("../..", node / "device");
        fs::create_directory_symlink(node, sys_ / "class" / "hidraw" / ("hidraw" + id));
    }

private:
    fs::path sys_;
    fs::path dev_;
};

}  // namespace qm::test
