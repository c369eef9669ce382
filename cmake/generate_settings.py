#!/usr/bin/env python3
"""Writes SettingsManager's header and its per-setting code from the rows of Settings.table.

Usage: generate_settings.py <Settings.table> <SettingsManager.h.in> <out header> <out source>

moc reads the written header as it would a hand-written one, so every row becomes a real
Q_PROPERTY with its getter, setter, change signal and member; the source holds the loads and
the setters. The columns are described at the top of the table.
"""
import sys
from dataclasses import dataclass

SCALARS = {"bool", "qint64", "QString"}
BY_VALUE = {"bool", "qint64"}
READERS = {"bool": "boolForKey", "qint64": "integerForKey"}


@dataclass
class Setting:
    key: str
    type: str
    default: str
    load: str
    writes: str
    analytics: str
    then: str

    @property
    def member(self):
        return "_" + self.key

    @property
    def setter(self):
        return "set" + self.key[0].upper() + self.key[1:]

    @property
    def signal(self):
        return self.key + "Changed"

    @property
    def parameter(self):
        return self.type if self.type in BY_VALUE else f"const {self.type}&"

    @property
    def key_literal(self):
        return f'QStringLiteral("{self.key}")'

    @property
    def default_expression(self):
        if self.default == '""':
            return "QString()"
        if self.default.startswith('"'):
            return f"QStringLiteral({self.default})"
        return self.default

    def plain_read(self):
        key, default = self.key_literal, self.default_expression
        if self.type in READERS:
            return f"store_.{READERS[self.type]}({key}, {default})"
        if self.type == "QString":
            return f"store_.stringForKey({key}).value_or({default})"
        return f"store_.decoded<{self.type}>({key}).value_or({default})"

    def load_expression(self):
        if self.load == "-":
            return self.plain_read()
        return (self.load.replace("{stored}", self.plain_read())
                .replace("{key}", self.key_literal)
                .replace("{default}", self.default_expression))

    def store_statement(self):
        if self.type in SCALARS:
            return f"store_.set({self.key_literal}, {self.member});"
        return f"store_.setEncoded({self.member}, {self.key_literal});"


def fail(line_number, message):
    sys.exit(f"Settings.table:{line_number}: {message}")


def read_table(path):
    settings, seen = [], set()
    with open(path, encoding="utf-8") as table:
        for number, line in enumerate(table, 1):
            text = line.strip()
            if not text or text.startswith("#"):
                continue
            cells = [cell.strip() for cell in text.split("|")]
            if len(cells) != 7:
                fail(number, f"a row has 7 cells, this one {len(cells)}")
            setting = Setting(*cells)
            if setting.key in seen:
                fail(number, f"{setting.key} is declared twice")
            if setting.writes not in ("always", "changed"):
                fail(number, 'writes is "always" or "changed"')
            if setting.analytics != "-" and setting.type not in ("bool", "QString"):
                fail(number, "only bool and text settings report a change")
            seen.add(setting.key)
            settings.append(setting)
    return settings


def header_parts(settings):
    def getter(s):
        returned = s.type if s.type in BY_VALUE else f"const {s.type}&"
        return f"  {returned} {s.key}() const {{ return {s.member}; }}"

    return {
        "@PROPERTIES@": [f"  Q_PROPERTY({s.type} {s.key} READ {s.key} WRITE {s.setter} NOTIFY {s.signal})"
                         for s in settings],
        "@GETTERS@": [getter(s) for s in settings],
        "@SETTERS@": [f"  void {s.setter}({s.parameter} value);" for s in settings],
        "@SIGNALS@": [f"  void {s.signal}();" for s in settings],
        "@MEMBERS@": [f"  {s.type} {s.member} = {s.default_expression};" for s in settings],
    }


def setter_body(s):
    assign = f"assign({s.member}, value, &SettingsManager::{s.signal})"
    lines = [f"  if (!{assign}) return;" if s.writes == "changed" else f"  {assign};",
             f"  {s.store_statement()}"]
    if s.analytics != "-":
        shown = (f'{s.member} ? QStringLiteral("true") : QStringLiteral("false")' if s.type == "bool"
                 else s.member)
        lines.append(f'  analytics_.logSettingsChanged(QStringLiteral("{s.analytics}"), {shown});')
    if s.then != "-":
        lines.append(f"  {s.then};")
    return lines


def source(settings):
    out = ["// Written by cmake/generate_settings.py from Settings.table.",
           '#include "foundation/AnalyticsClient.h"',
           '#include "foundation/AnalyticsService.h"',
           '#include "foundation/LoginItem.h"',
           '#include "foundation/SettingsManager.h"',
           '#include "foundation/UserDefaultsStore.h"',
           "",
           "namespace parlwise {",
           "",
           "void SettingsManager::readAll() {"]
    out += [f"  {s.member} = {s.load_expression()};" for s in settings]
    out.append("}")
    for s in settings:
        out += ["", f"void SettingsManager::{s.setter}({s.parameter} value) {{", *setter_body(s), "}"]
    out += ["", "}  // namespace parlwise", ""]
    return "\n".join(out)


def write_if_changed(path, text):
    # An unchanged output keeps its time stamp, so nothing that includes it is rebuilt.
    try:
        with open(path, encoding="utf-8") as existing:
            if existing.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(path, "w", encoding="utf-8") as written:
        written.write(text)


def main():
    table, template, header_out, source_out = sys.argv[1:5]
    settings = read_table(table)
    with open(template, encoding="utf-8") as t:
        header = t.read()
    for placeholder, lines in header_parts(settings).items():
        if placeholder not in header:
            sys.exit(f"{template}: {placeholder} is missing")
        header = header.replace(placeholder, "\n".join(lines))
    write_if_changed(header_out, "// Written by cmake/generate_settings.py from Settings.table.\n" + header)
    write_if_changed(source_out, source(settings))


if __name__ == "__main__":
    main()
