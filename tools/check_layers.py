#!/usr/bin/env python3
"""Checks the include rules of src/: a unit includes only itself and the units below it,
operating-system headers appear only in src/platform, and each third-party library
stays behind its one file. Prints every violation and exits with status 1 if any."""

import pathlib
import re
import sys

# Top to bottom: a unit may include the units after it in this list, never before.
UNITS = [
    "cmd",
    "benchmark",
    "subtitles",
    "diagnostics",
    "nativehost",
    "server",
    "session",
    "translations",
    "store",
    "install",
    "runtime",
    "transfer",
    "model",
    "ui",
    "config",
    "platform",
    "util",
]

# Headers of the operating system (POSIX, Linux, Windows): only src/platform has them.
OS_HEADER = re.compile(
    r"^(unistd|fcntl|signal|poll|spawn|dirent|termios|pty|pthread|sched|netdb|ifaddrs|dlfcn|"
    r"windows|winsock2|ws2tcpip|shlobj|io|direct|process|bcrypt|winreg|tlhelp32|"
    r"sys/.*|arpa/.*|netinet/.*|linux/.*)\.h$"
)

# Third-party libraries and the one file (or folder) each may be included from.
LIBRARIES = {
    re.compile(r"^curl/"): {"src/util/http_client.cpp"},
    re.compile(r"^boost/"): {"src/server/http_server.cpp"},
    re.compile(r"^openssl/"): {"src/util/sha256.cpp"},
    re.compile(r"^utf8proc\.h$"): {"src/util/text.cpp"},
    re.compile(r"^archive(_entry)?\.h$"): {"src/util/archive.cpp"},
    re.compile(r"^sqlite3\.h$"): {"src/translations/translation_store.cpp"},
    re.compile(r"^uchardet/"): {"src/platform/text_encoding_linux.cpp"},
    re.compile(r"^lib(avformat|avcodec|avutil)/"): {"src/subtitles/video_file_linux.cpp"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def unit_of(path: pathlib.Path) -> str:
    return path.relative_to("src").parts[0]


def check(root: pathlib.Path) -> list[str]:
    problems = []
    for path in sorted((root / "src").rglob("*")):
        if path.suffix not in {".cpp", ".hpp", ".in"}:
            continue
        rel = path.relative_to(root)
        unit = unit_of(rel)
        if unit not in UNITS:
            problems.append(f"{rel}: folder {unit!r} is not a known unit")
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            kind, header = match.groups()
            where = f"{rel}:{number}"
            if kind == '"':
                target = header.split("/")[0]
                if target in UNITS and UNITS.index(target) < UNITS.index(unit):
                    problems.append(f"{where}: {unit} includes {header}, a unit above it")
                continue
            if OS_HEADER.match(header) and unit != "platform":
                problems.append(f"{where}: operating-system header <{header}> outside src/platform")
            for pattern, allowed in LIBRARIES.items():
                if pattern.match(header) and str(rel) not in allowed:
                    problems.append(f"{where}: <{header}> belongs in {', '.join(sorted(allowed))}")
    return problems


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    problems = check(root)
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
