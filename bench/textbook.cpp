// The translator as one would first write it, with formatted extraction from
// std::cin (tied to std::cout, as it is by default). It is the benchmark's
// baseline and is right only on tidy scripts such as the benchmark's own.
#include <cstdint>
#include <iostream>
#include <limits>
#include <string>

int main() {
    char command;
    while (std::cin >> command) {
        if (command == '#') {
            std::cin.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
            continue;
        }
        std::cout.write(&command, 1);
        if (command != 'p') {
            char prefix;
            std::uint32_t number;
            if (!(std::cin >> prefix >> number)) {
                std::cerr << "Bad input!\n";
                return 1;
            }
            std::cout.write(&prefix, 1);
            std::cout.write(reinterpret_cast<const char*>(&number), 4);
        }
        if (command == 'i' || command == 'a') {
            std::uint32_t month, day;
            std::uint16_t year;
            if (!(std::cin >> month >> day >> year)) {
                std::cerr << "Bad input!\n";
                return 1;
            }
            if (command == 'i') {
                std::string text;
                std::getline(std::cin >> std::ws, text);
                text = text.substr(0, 255);
                std::uint32_t length = static_cast<std::uint32_t>(text.size()) + 1;
                std::cout.write(reinterpret_cast<const char*>(&length), 4);
                std::cout.write(text.c_str(), length);
            }
            auto mm = static_cast<std::uint8_t>(month);
            auto dd = static_cast<std::uint8_t>(day);
            std::cout.write(reinterpret_cast<const char*>(&mm), 1);
            std::cout.write(reinterpret_cast<const char*>(&dd), 1);
            std::cout.write(reinterpret_cast<const char*>(&year), 2);
        }
    }
}
