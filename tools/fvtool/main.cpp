// fvtool: builds PEIM firmware files and puts firmware files into a volume of a flash image.
//
//   fvtool peim --guid GUID --name NAME [--depends GUID]... --pe32 IMAGE -o FILE.ffs
//   fvtool insert --image IN.fd -o OUT.fd [--volume GUID] [--apriori] [--volume-base ADDR]
//                 [--no-rebase] [--log FILE] FILE.ffs...
//   fvtool check IMAGE.fd
//   fvtool sample-image --pei-core IMAGE -o OUT.fd
//
// Exit status: 0 success; 1 the check found faults, or the operation failed on the image or
// files given; 2 a usage error, or an input or output path that cannot be used.
#include "hostio/OutputFile.h"
#include "tools/fvtool/FileIo.h"
#include "tools/fvtool/Firmware.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <iostream>

namespace {
using namespace fvtool;

// Two routes lead here: Run returns it when a check has listed faults, and main returns it for
// exceptions other than InputError.
constexpr int ExitFaults = 1;
constexpr int ExitUsage = 2;

// A GUID in its text form; the error names the option.
std::string CheckGuid(const std::string& Text) {
    // CLI11 takes an empty string from a validator as acceptance and a non-empty one as the error
    // text. Every GUID option goes through this check, so Run can dereference the later
    // Guid::Parse results without testing them.
    return Guid::Parse(Text) ? std::string()
                             : "expected a GUID such as 026d5b99-166a-4a82-a857-fd17bd30fee3, "
                               "not \"" +
                                   Text + "\"";
}

// A 32-bit address in decimal or with 0x in hexadecimal, without wrapping.
std::optional<uint32_t> ParseAddress(const std::string& Text) {
    // A bare "0x" is too short to count as hexadecimal, so it is read as decimal and refused at
    // the 'x'.
    const bool hex = Text.size() > 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X');
    const std::string digits = hex ? Text.substr(2) : Text;
    // Ten digits are enough for 4294967295. Ten hexadecimal digits make at most 40 bits, so the
    // 64-bit sum below cannot overflow before the range test. Leading zeros count towards the ten.
    if (digits.empty() || digits.size() > 10) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (char c : digits) {
        // Letters have a value only after the 0x prefix, so "82a000" is refused rather than
        // guessed to be hexadecimal. Signs and spaces give -1 as well.
        const int d = c >= '0' && c <= '9'          ? c - '0'
                      : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                    : -1;
        if (d < 0) {
            return std::nullopt;
        }
        value = value * (hex ? 16 : 10) + uint64_t(d);
    }
    // 4294967296 has ten digits and gets past the length test; it is stopped here instead of
    // wrapping to 0.
    if (value > 0xFFFFFFFFu) {
        return std::nullopt;
    }
    return uint32_t(value);
}

void WriteOutput(const std::string& Path, ByteView Data) {
    hostio::WriteFileAtomically(Path, Data.data(), Data.size());
}

const std::string ExitStatusText =
    "Exit status: 0 success; 1 the check found faults, or the operation failed on the image or "
    "files given; 2 a usage error, or an input or output path that cannot be used.";

int Run(int argc, char** argv) {
    CLI::App app{"Builds PEIM firmware files, inserts firmware files into a volume of a flash "
                 "image and checks images.",
                 "fvtool"};
    app.footer(ExitStatusText);
    app.require_subcommand(1);
    const auto guid = CLI::Validator(CheckGuid, "GUID", "GUID");

    // peim
    std::string peimGuid, peimName, peimPe32, peimOut;
    std::vector<std::string> peimDepends;
    CLI::App* peim = app.add_subcommand("peim", "Builds a PEIM firmware file from a PE32 image.");
    peim->add_option("--guid", peimGuid, "the file's name")->required()->check(guid);
    peim->add_option("--name", peimName, "the user-interface name");
    peim->add_option("--depends", peimDepends, "a PPI the module depends on (repeatable)")
        ->check(guid);
    peim->add_option("--pe32", peimPe32, "the PE32 image")->required();
    peim->add_option("-o", peimOut, "the firmware file to write")->required();

    // insert
    std::string image, insertOut, volume, volumeBase, log;
    std::vector<std::string> files;
    bool apriori = false, noRebase = false;
    CLI::App* insert =
        app.add_subcommand("insert", "Inserts firmware files into a volume of a flash image.");
    insert->add_option("--image", image, "the flash image to read")->required();
    insert->add_option("-o", insertOut, "the image to write")->required();
    insert->add_option("--volume", volume, "the target volume's name (default: the PEI volume)")
        ->check(guid);
    insert->add_flag("--apriori", apriori, "append the files to the PEI apriori file");
    insert->add_option("--volume-base", volumeBase,
                       "the run-time address of the target volume (decimal, or 0x hex)");
    insert->add_flag("--no-rebase", noRebase, "leave the PE32 images as they are linked");
    insert->add_option("--log", log, "also write what was done to this file");
    insert->add_option("FILE", files, "firmware files to insert")->required();

    // check
    std::string checkImage;
    CLI::App* check =
        app.add_subcommand("check", "Prints an image's outline and every fault in it.");
    check->add_option("IMAGE", checkImage, "the flash image")->required();

    // sample-image
    std::string peiCore, sampleOut;
    CLI::App* sample = app.add_subcommand(
        "sample-image", "Builds a small flash image with a compressed PEI volume.");
    sample->add_option("--pei-core", peiCore, "the PE32 image of the stand-in PEI core")
        ->required();
    sample->add_option("-o", sampleOut, "the image to write")->required();

    if (argc >= 2 && argv[1][0] != '-') {
        const auto commands = app.get_subcommands([](CLI::App*) { return true; });
        if (std::none_of(commands.begin(), commands.end(),
                         [&](CLI::App* c) { return c->get_name() == argv[1]; })) {
            std::cerr << "unknown command \"" << argv[1]
                      << "\": expected peim, insert, check or sample-image\n"
                         "Run with --help for more information.\n";
            return ExitUsage;
        }
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return ExitUsage;
    }

    if (peim->parsed()) {
        hostio::CheckOutputs({{"-o", peimOut}}, {{"--pe32", peimPe32}});
        PeimRequest request{*Guid::Parse(peimGuid), peimName, {}, ReadInputFile(peimPe32)};
        for (const std::string& d : peimDepends) {
            request.DependsOn.push_back(*Guid::Parse(d));
        }
        WriteOutput(peimOut, BuildPeimFile(request));
        return 0;
    }

    if (insert->parsed()) {
        InsertRequest request;
        if (!volume.empty()) {
            request.VolumeName = Guid::Parse(volume);
        }
        if (!volumeBase.empty()) {
            request.VolumeBase = ParseAddress(volumeBase);
            if (!request.VolumeBase) {
                std::cerr << "--volume-base: expected an address below 4 GiB in decimal or "
                             "with 0x in hexadecimal, not \""
                          << volumeBase << "\"\n";
                return ExitUsage;
            }
        }
        request.AddToApriori = apriori;
        request.Rebase = !noRebase;
        // Every path is checked before any work is done. The image may be rewritten in place
        // (it is read whole before the output replaces it); no other input may be overwritten.
        std::vector<hostio::NamedPath> outputs{{"-o", insertOut}}, inputs;
        if (insert->count("--log") != 0) {
            outputs.push_back({"--log", log});
        }
        for (const std::string& f : files) {
            inputs.push_back({"FILE", f});
        }
        hostio::CheckOutputs(outputs, inputs);
        if (outputs.size() > 1) {
            hostio::CheckOutputs({outputs[1]}, {{"--image", image}});
        }
        Bytes data = ReadInputFile(image);
        for (const std::string& f : files) {
            request.Files.push_back(ReadInputFile(f));
        }
        const InsertResult result = InsertFiles(data, request);
        std::string logText;
        for (const std::string& line : result.Log) {
            std::cout << line << '\n';
            logText += line + '\n';
        }
        const CheckResult after = CheckImage(data);
        for (const std::string& fault : after.Faults) {
            std::cerr << "fault: " << fault << '\n';
        }
        if (!log.empty()) {
            hostio::WriteFileAtomically(log, logText);
        }
        if (!after.Faults.empty()) {
            std::cerr << "fvtool: the result has faults; " << insertOut << " was not written\n";
            return ExitFaults;
        }
        WriteOutput(insertOut, data);
        return 0;
    }

    if (check->parsed()) {
        const CheckResult result = CheckImage(ReadInputFile(checkImage));
        for (const std::string& line : result.Outline) {
            std::cout << line << '\n';
        }
        for (const std::string& fault : result.Faults) {
            std::cout << "fault: " << fault << '\n';
        }
        if (result.OutlineOmitted != 0) {
            std::cout << result.OutlineOmitted << " more outline lines not listed\n";
        }
        if (result.FaultsOmitted != 0) {
            std::cout << result.FaultsOmitted << " more faults not listed\n";
        }
        std::cout << result.FaultCount() << " faults\n";
        return result.Faults.empty() ? 0 : ExitFaults;
    }

    hostio::CheckOutputs({{"-o", sampleOut}}, {{"--pei-core", peiCore}});
    WriteOutput(sampleOut, BuildSampleImage(ReadInputFile(peiCore)).Image);
    return 0;
}
} // namespace

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const InputError& e) {
        std::cerr << "fvtool: " << e.what() << '\n';
        return ExitUsage;
    } catch (const hostio::OutputError& e) {
        std::cerr << "fvtool: " << e.what() << '\n';
        return ExitUsage;
    } catch (const std::exception& e) {
        std::cerr << "fvtool: " << e.what() << '\n';
        return ExitFaults;
    }
}
