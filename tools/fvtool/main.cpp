// fvtool: builds PEIM firmware files and puts firmware files into a volume of a flash image.
//
//   fvtool peim --guid GUID --name NAME [--depends GUID]... --pe32 IMAGE -o FILE.ffs
//   fvtool insert --image IN.fd -o OUT.fd [--volume GUID] [--apriori] [--volume-base ADDR]
//                 [--no-rebase] [--log FILE] FILE.ffs...
//   fvtool check IMAGE.fd
//   fvtool sample-image --pei-core IMAGE -o OUT.fd
#include "tools/fvtool/Firmware.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>

namespace {
using namespace fvtool;

Bytes ReadFile(const std::string& Path) {
    std::ifstream in(Path, std::ios::binary);
    if (!in) {
        throw Error("cannot read " + Path);
    }
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& Path, const Bytes& Data) {
    const std::string temp = Path + ".part";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(Data.data()), std::streamsize(Data.size()));
        if (!out) {
            throw Error("cannot write " + temp);
        }
    }
    if (std::rename(temp.c_str(), Path.c_str()) != 0) {
        throw Error("cannot rename " + temp + " to " + Path);
    }
}

Guid ParseGuidArg(const std::string& Text) {
    const auto g = Guid::Parse(Text);
    if (!g) {
        throw Error("not a GUID: " + Text);
    }
    return *g;
}

int Usage() {
    std::cerr << "usage:\n"
                 "  fvtool peim --guid GUID --name NAME [--depends GUID]... --pe32 IMAGE -o FILE\n"
                 "  fvtool insert --image IN -o OUT [--volume GUID] [--apriori]\n"
                 "                [--volume-base ADDR] [--no-rebase] [--log FILE] FILE...\n"
                 "  fvtool check IMAGE\n"
                 "  fvtool sample-image --pei-core IMAGE -o OUT\n";
    return 2;
}

int Run(int argc, char** argv) {
    if (argc < 2) {
        return Usage();
    }
    const std::string command = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    auto value = [&](size_t& i) -> std::string {
        if (i + 1 >= args.size()) {
            throw Error(args[i] + " needs a value");
        }
        return args[++i];
    };

    if (command == "peim") {
        PeimRequest request;
        std::string pe32, out;
        bool haveGuid = false;
        for (size_t i = 0; i < args.size(); ++i) {
            if (args[i] == "--guid") {
                request.Name = ParseGuidArg(value(i));
                haveGuid = true;
            } else if (args[i] == "--name") {
                request.UiName = value(i);
            } else if (args[i] == "--depends") {
                request.DependsOn.push_back(ParseGuidArg(value(i)));
            } else if (args[i] == "--pe32") {
                pe32 = value(i);
            } else if (args[i] == "-o") {
                out = value(i);
            } else {
                return Usage();
            }
        }
        if (!haveGuid || pe32.empty() || out.empty()) {
            return Usage();
        }
        request.Pe32 = ReadFile(pe32);
        WriteFile(out, BuildPeimFile(request));
        return 0;
    }

    if (command == "insert") {
        InsertRequest request;
        std::string image, out, log;
        for (size_t i = 0; i < args.size(); ++i) {
            if (args[i] == "--image") {
                image = value(i);
            } else if (args[i] == "-o") {
                out = value(i);
            } else if (args[i] == "--volume") {
                request.VolumeName = ParseGuidArg(value(i));
            } else if (args[i] == "--apriori") {
                request.AddToApriori = true;
            } else if (args[i] == "--volume-base") {
                request.VolumeBase = uint32_t(std::stoul(value(i), nullptr, 0));
            } else if (args[i] == "--log") {
                log = value(i);
            } else if (args[i] == "--no-rebase") {
                request.Rebase = false;
            } else if (!args[i].empty() && args[i][0] == '-') {
                return Usage();
            } else {
                request.Files.push_back(ReadFile(args[i]));
            }
        }
        if (image.empty() || out.empty() || request.Files.empty()) {
            return Usage();
        }
        Bytes data = ReadFile(image);
        const InsertResult result = InsertFiles(data, request);
        std::ofstream logFile;
        if (!log.empty()) {
            logFile.open(log, std::ios::trunc);
        }
        for (const std::string& line : result.Log) {
            std::cout << line << '\n';
            if (logFile) {
                logFile << line << '\n';
            }
        }
        const CheckResult check = CheckImage(data);
        for (const std::string& fault : check.Faults) {
            std::cerr << "fault: " << fault << '\n';
        }
        if (!check.Faults.empty()) {
            return 1;
        }
        WriteFile(out, data);
        return 0;
    }

    if (command == "check" && args.size() == 1) {
        const CheckResult check = CheckImage(ReadFile(args[0]));
        for (const std::string& line : check.Outline) {
            std::cout << line << '\n';
        }
        for (const std::string& fault : check.Faults) {
            std::cout << "fault: " << fault << '\n';
        }
        std::cout << check.Faults.size() << " faults\n";
        return check.Faults.empty() ? 0 : 1;
    }

    if (command == "sample-image") {
        std::string core, out;
        for (size_t i = 0; i < args.size(); ++i) {
            if (args[i] == "--pei-core") {
                core = value(i);
            } else if (args[i] == "-o") {
                out = value(i);
            } else {
                return Usage();
            }
        }
        if (core.empty() || out.empty()) {
            return Usage();
        }
        WriteFile(out, BuildSampleImage(ReadFile(core)).Image);
        return 0;
    }
    return Usage();
}
} // namespace

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "fvtool: " << e.what() << '\n';
        return 1;
    }
}
