#!/usr/bin/env python3
"""Generates the binding's typed field accessors from the FFmpeg headers.

Reads the C declarations of the wrapped FFmpeg structures with libclang and
writes two headers into the output directory:

  enums.gen.h    one `enum class` per library enumeration that a wrapped field
                 is declared with (library names, resolved values), and the
                 Array element kinds over enumeration lists;
  structs.gen.h  one handle class per wrapped structure with a getter and,
                 where the field can be assigned as a whole, a setter per field
                 in declaration order, and the Array element kinds over lists
                 of structure pointers.

The headers are parsed as the C compiler sees them, so a field inside
`#if FF_API_...` is present exactly when that macro is true for the given
FFmpeg. The output depends only on the headers: no dates, no absolute paths.

Usage (from third_party/ffmpeg-brolkin):

  /usr/bin/python3 gen/generate_accessors.py --include-dir DIR --out-dir ffmpeg
      Rewrites ffmpeg/enums.gen.h and ffmpeg/structs.gen.h (a file whose
      content is unchanged is left untouched).

  /usr/bin/python3 gen/generate_accessors.py --include-dir DIR --out-dir ffmpeg --check
      Regenerates in memory and compares with the files in the output
      directory; writes nothing. Exit status 1 and a unified diff on stdout
      when a file differs or is missing.

  DIR is FFmpeg's include directory, the one holding libavcodec/ and
  libavutil/ (pkg-config --variable=includedir libavutil).

Options:
  --libclang PATH   the libclang shared library to load; without it the usual
                    Debian locations are tried, newest LLVM first, then the
                    bindings' own default.
  --verbose         lists the fields that get no generated accessor, and why,
                    on stderr.

Needs the libclang Python bindings (Debian: python3-clang-NN), so run it with
the system Python. Exit status: 0 done or up to date, 1 --check found a
difference, 2 failure (bad arguments, parse errors, a field type the rules
below do not cover).
"""

import argparse
import difflib
import glob
import os
import re
import sys
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Set, Tuple

try:
    import clang.cindex as ci
except ImportError:  # pragma: no cover - depends on the machine
    sys.stderr.write("generate_accessors: the libclang Python bindings are missing "
                     "(Debian: apt-get install python3-clang-14), or run with /usr/bin/python3\n")
    sys.exit(2)

CK = ci.CursorKind
TK = ci.TypeKind

# The headers whose structures are wrapped, relative to the include directory.
HEADERS = [
    "libavcodec/avcodec.h",
    "libavcodec/codec.h",
    "libavcodec/codec_desc.h",
    "libavcodec/codec_par.h",
    "libavcodec/packet.h",
    "libavfilter/avfilter.h",
    "libavformat/avformat.h",
    "libavformat/avio.h",
    "libavutil/buffer.h",
    "libavutil/channel_layout.h",
    "libavutil/dict.h",
    "libavutil/frame.h",
    "libavutil/log.h",
    "libavutil/opt.h",
]

# The wrapped structures, by library, in the order the classes are emitted.
# AVRational is not here: it is a value type written by hand in core.h.
WRAPPED = [
    ("codec library", ["RcOverride", "AVCodecContext", "AVHWAccel", "AVProfile", "AVCodec", "AVCodecDescriptor",
                       "AVCodecParameters", "AVPacketSideData", "AVPacket"]),
    ("filter library", ["AVFilter", "AVFilterContext", "AVFilterGraph", "AVFilterInOut", "AVFilterPad",
                        "AVFilterLink"]),
    ("format library", ["AVCodecTag", "AVOutputFormat", "AVInputFormat", "AVStream", "AVStreamGroup", "AVProgram",
                        "AVChapter", "AVFormatContext", "AVIOInterruptCB", "AVIOContext"]),
    ("utility library", ["AVBuffer", "AVBufferRef", "AVChannelLayout", "AVDictionary", "AVDictionaryEntry",
                         "AVFrameSideData", "AVFrame", "AVClass", "AVOption"]),
]

# Handles that carry only RawPtr. The first three have no public fields; pads
# appear only as the result types of the filter structures' pad fields.
ADDRESS_ONLY = {
    "AVBuffer": "no public fields",
    "AVCodecTag": "no public fields",
    "AVDictionary": "no public fields",
    "AVFilterPad": "a filter pad; no public fields",
}

# Structures held by value that the binding does not wrap: a link's format
# negotiation state, which only the library reads.
UNWRAPPED_BY_VALUE = {"AVFilterFormatsConfig"}

# Fields whose accessors are written by hand. Their declarations go into the
# class at the field's position; the definitions live elsewhere.
HAND_WRITTEN = {
    ("AVCodecContext", "get_format"): [
        "// Installs or removes a pixel-format chooser (defined with the callback bridges).",
        "void SetGetFormat(GetFormatFunc chooser) const;",
        "void ClearGetFormat() const;",
    ],
    ("AVCodecContext", "intra_matrix"): [
        "// The quantisation matrices (written by hand in fields.h).",
        "Array<uint16_t> IntraMatrix() const;",
    ],
    ("AVCodecContext", "inter_matrix"): ["Array<uint16_t> InterMatrix() const;"],
    ("AVCodecContext", "chroma_intra_matrix"): ["Array<uint16_t> ChromaIntraMatrix() const;"],
    ("AVFrame", "extended_data"): [
        "// Written by hand in fields.h.",
        "Array<uint8_t*> ExtendedData() const;",
    ],
    ("AVClass", "item_name"): [
        "// The class's item-name function (defined with the callback bridges).",
        "ItemNameFunc ItemName() const;",
    ],
}

# Integer typedefs recognised by name before their underlying type, so that a
# uint32_t field stays 32 bits wide while a plain unsigned int widens.
FIXED_WIDTH_TYPEDEFS = {
    "int8_t": "int8_t",
    "uint8_t": "uint8_t",
    "int16_t": "int16_t",
    "uint16_t": "uint16_t",
    "int32_t": "int32_t",
    "uint32_t": "uint32_t",
    "int64_t": "int64_t",
    "uint64_t": "uint64_t",
    "size_t": "uint64_t",
}

# Builtin arithmetic types: (program type, cast the setter needs or None).
BUILTIN_SCALARS = {
    TK.INT: ("int64_t", "int"),
    TK.UINT: ("uint64_t", "unsigned int"),
    TK.LONG: ("int64_t", None),
    TK.ULONG: ("uint64_t", None),
    TK.LONGLONG: ("int64_t", None),
    TK.ULONGLONG: ("uint64_t", None),
    TK.FLOAT: ("float", None),
    TK.DOUBLE: ("double", None),
}

CHAR_KINDS = {TK.CHAR_S, TK.CHAR_U, TK.SCHAR}
ARITHMETIC_KINDS = set(BUILTIN_SCALARS) | CHAR_KINDS | {
    TK.UCHAR, TK.SHORT, TK.USHORT, TK.BOOL, TK.LONGDOUBLE, TK.INT128, TK.UINT128}
FUNCTION_KINDS = {TK.FUNCTIONPROTO, TK.FUNCTIONNOPROTO}

GENERATED_NOTE = "Generated by gen/generate_accessors.py from the FFmpeg headers; do not edit."

COLUMN_LIMIT = 120


class GenerationError(Exception):
    pass


# ---------------------------------------------------------------------------
# Names


def upper_camel(name: str) -> str:
    """log_level_offset -> LogLevelOffset, seek2any -> Seek2Any, r_frame_rate -> RFrameRate."""
    words: List[str] = []
    for part in name.split("_"):
        words.extend(re.split(r"(?<=[0-9])(?=[A-Za-z])", part))
    return "".join(w[:1].upper() + w[1:] for w in words if w)


# ---------------------------------------------------------------------------
# Types


def desugar(t: "ci.Type") -> Tuple["ci.Type", List[str]]:
    """Strips elaboration and typedefs, returning the bare type and the typedef
    names passed on the way, outermost first."""
    names: List[str] = []
    while True:
        if t.kind == TK.ELABORATED:
            t = t.get_named_type()
        elif t.kind == TK.TYPEDEF:
            names.append(t.get_declaration().spelling)
            t = t.get_declaration().underlying_typedef_type
        else:
            return t, names


def fixed_width_name(t: "ci.Type") -> Optional[str]:
    _, names = desugar(t)
    for name in names:
        if name in FIXED_WIDTH_TYPEDEFS:
            return FIXED_WIDTH_TYPEDEFS[name]
    return None


def decl_name(t: "ci.Type") -> str:
    """The library's name of a record or enumeration type, falling back to the
    typedef name for an anonymous one (typedef enum {...} AVClassCategory)."""
    bare, names = desugar(t)
    decl = bare.get_canonical().get_declaration()
    name = decl.spelling
    if not name or "(" in name or "unnamed" in name or "anonymous" in name:
        if not names:
            raise GenerationError(f"anonymous type without a typedef name: {t.spelling}")
        name = names[-1]
    return name


def is_union(t: "ci.Type") -> bool:
    return t.get_canonical().get_declaration().kind == CK.UNION_DECL


def pointee(t: "ci.Type") -> "ci.Type":
    bare, _ = desugar(t)
    if bare.kind != TK.POINTER:
        raise GenerationError(f"not a pointer: {t.spelling}")
    return bare.get_pointee()


# ---------------------------------------------------------------------------
# Accessor kinds


@dataclass
class Accessor:
    """One generated getter and optional setter. `get` and `set` are
    expressions with {f} standing for the field access `ptr_->name`."""

    ret: str
    get: str
    param: Optional[str] = None
    set: Optional[str] = None
    # Names of the binding types the accessor mentions (for qualification).
    types: Tuple[str, ...] = ()


@dataclass
class Skip:
    reason: str


@dataclass
class Context:
    wrapped: Set[str]
    enums: Dict[str, "ci.Cursor"] = field(default_factory=dict)
    enum_arrays: Set[str] = field(default_factory=set)
    handle_arrays: Set[str] = field(default_factory=set)

    def use_enum(self, t: "ci.Type") -> str:
        name = decl_name(t)
        decl = t.get_canonical().get_declaration()
        if decl.kind != CK.ENUM_DECL:
            raise GenerationError(f"not an enumeration: {t.spelling}")
        self.enums.setdefault(name, decl)
        return name


def array_element(ctx: Context, elem: "ci.Type") -> Tuple[str, str, Tuple[str, ...]]:
    """(element type, element-kind constructor, binding types) of an Array over elem."""
    bare, _ = desugar(elem)
    canon = bare.get_canonical()
    width = fixed_width_name(elem)
    if canon.kind == TK.ENUM:
        name = ctx.use_enum(elem)
        if elem.get_canonical().get_size() != 4:
            raise GenerationError(f"enumeration {name} is not 4 bytes wide")
        ctx.enum_arrays.add(name)
        return name, f"To{name}Array", (name,)
    if canon.kind == TK.POINTER:
        target = pointee(elem)
        tcanon = target.get_canonical()
        if tcanon.kind == TK.RECORD and decl_name(target) in ctx.wrapped:
            name = decl_name(target)
            ctx.handle_arrays.add(name)
            return name, f"To{name}Array", (name,)
        if tcanon.kind == TK.UCHAR and fixed_width_name(target) == "uint8_t":
            return "uint8_t*", "ToUint8PtrArray", ()
        raise GenerationError(f"no element kind for {elem.spelling}")
    if canon.kind == TK.INT and width is None:
        return "int64_t", "ToIntArray", ()
    if width == "uint16_t":
        return "uint16_t", "ToUint16Array", ()
    if width == "uint64_t" and canon.kind in (TK.ULONG, TK.ULONGLONG):
        return "uint64_t", "ToUint64Array", ()
    raise GenerationError(f"no element kind for {elem.spelling}")


def classify(ctx: Context, t: "ci.Type") -> "Accessor | Skip":
    bare, _ = desugar(t)
    canon = t.get_canonical()

    if canon.kind == TK.CONSTANTARRAY:
        elem_type, kind, types = array_element(ctx, bare.get_array_element_type())
        return Accessor(ret=f"Array<{elem_type}>", get=f"{kind}({{f}})", types=types)

    if canon.kind == TK.ENUM:
        name = ctx.use_enum(t)
        if canon.get_size() != 4:
            raise GenerationError(f"enumeration {name} is not 4 bytes wide")
        return Accessor(ret=name, get=f"static_cast<{name}>({{f}})", param=name,
                        set=f"{{f}} = static_cast<::{name}>(v)", types=(name,))

    if canon.kind == TK.RECORD:
        if is_union(t):
            return Skip("union")
        name = decl_name(t)
        if name == "AVRational":
            return Accessor(ret="AVRational", get="AVRational({f})", param="AVRational", set="{f} = v.Value()",
                            types=("AVRational",))
        if name in ctx.wrapped:
            return Accessor(ret=name, get=f"{name}(&{{f}})", types=(name,))
        if name in UNWRAPPED_BY_VALUE:
            return Skip(f"{name} held by value, which is not wrapped")
        raise GenerationError(f"structure {name} held by value is not wrapped")

    if canon.kind == TK.POINTER:
        return classify_pointer(ctx, t)

    width = fixed_width_name(t)
    if width is not None:
        return Accessor(ret=width, get="{f}", param=width, set="{f} = v")
    if canon.kind in BUILTIN_SCALARS:
        ret, cast = BUILTIN_SCALARS[canon.kind]
        setter = f"{{f}} = static_cast<{cast}>(v)" if cast else "{f} = v"
        return Accessor(ret=ret, get="{f}", param=ret, set=setter)

    raise GenerationError(f"no conversion for field type {t.spelling}")


def classify_pointer(ctx: Context, t: "ci.Type") -> "Accessor | Skip":
    target = pointee(t)
    tbare, _ = desugar(target)
    tcanon = target.get_canonical()
    base_cast = "static_cast<decltype({f})>(v.RawPtr())"

    if tcanon.kind in FUNCTION_KINDS:
        return Skip("function pointer")
    if tcanon.kind == TK.VOID:
        get = "const_cast<void*>({f})" if target.is_const_qualified() else "{f}"
        return Accessor(ret="void*", get=get, param="void*", set="{f} = v")
    if tcanon.kind in CHAR_KINDS:
        return Accessor(ret="CStr", get="wrapCStr({f})", param="CStr", set="{f} = v.RawPtr()", types=("CStr",))
    if tcanon.kind == TK.UCHAR:
        if fixed_width_name(target) != "uint8_t":
            return Skip("byte buffer declared as unsigned char pointer")
        get = "const_cast<uint8_t*>({f})" if target.is_const_qualified() else "{f}"
        return Accessor(ret="uint8_t*", get=get, param="uint8_t*", set="{f} = v")
    if tcanon.kind == TK.ENUM:
        name, kind, types = array_element(ctx, target)
        return Accessor(ret=f"Array<{name}>", get=f"{kind}({{f}})", param=f"Array<{name}>", set=f"{{f}} = {base_cast}",
                        types=types)
    if tcanon.kind == TK.RECORD:
        if is_union(target):
            raise GenerationError(f"pointer to a union: {t.spelling}")
        name = decl_name(target)
        if name == "AVRational":
            return Skip("pointer to a list of rationals")
        if name not in ctx.wrapped:
            return Skip(f"pointer to {name}, which is not wrapped")
        return Accessor(ret=name, get=f"{name}({{f}})", param=name, set="{f} = v.RawPtr()", types=(name,))
    if tcanon.kind == TK.POINTER:
        inner = pointee(target).get_canonical()
        if inner.kind in CHAR_KINDS:
            return Skip("list of texts")
        if inner.kind == TK.RECORD and decl_name(pointee(target)) in ctx.wrapped:
            name, kind, types = array_element(ctx, target)
            return Accessor(ret=f"Array<{name}>", get=f"{kind}({{f}})", param=f"Array<{name}>",
                            set=f"{{f}} = {base_cast}", types=types)
        raise GenerationError(f"no conversion for field type {t.spelling}")
    if tbare.get_canonical().kind in ARITHMETIC_KINDS:
        return Skip("pointer to a list of plain numbers")
    raise GenerationError(f"no conversion for field type {t.spelling}")


# ---------------------------------------------------------------------------
# Parsing


def load_libclang(explicit: Optional[str]) -> None:
    if explicit:
        if not os.path.exists(explicit):
            raise GenerationError(f"libclang not found at {explicit}")
        ci.Config.set_library_file(explicit)
        return

    def llvm_version(path: str) -> int:
        m = re.search(r"llvm-(\d+)", path) or re.search(r"libclang-(\d+)", path)
        return int(m.group(1)) if m else 0

    candidates = sorted(glob.glob("/usr/lib/llvm-*/lib/libclang.so.1") +
                        glob.glob("/usr/lib/llvm-*/lib/libclang.so") +
                        glob.glob("/usr/lib/*-linux-gnu*/libclang-*.so.1"),
                        key=lambda p: (-llvm_version(p), p))
    for path in candidates:
        ci.Config.set_library_file(path)
        try:
            ci.Index.create()
            return
        except ci.LibclangError:
            ci.Config.loaded = False
    # Leave it to the bindings' own search (libclang.so on the loader path).


def parse(include_dir: str) -> "ci.TranslationUnit":
    source = "".join(f"#include <{h}>\n" for h in HEADERS)
    name = "murmel_accessors.c"
    index = ci.Index.create()
    try:
        tu = index.parse(name, args=["-x", "c", "-std=gnu17", "-I", include_dir], unsaved_files=[(name, source)],
                         options=ci.TranslationUnit.PARSE_SKIP_FUNCTION_BODIES)
    except ci.TranslationUnitLoadError as exc:
        raise GenerationError(f"libclang could not parse the FFmpeg headers: {exc}") from exc
    errors = [d for d in tu.diagnostics if d.severity >= ci.Diagnostic.Error]
    if errors:
        raise GenerationError("the FFmpeg headers do not parse:\n" + "\n".join(str(d) for d in errors[:10]))
    return tu


def struct_definitions(tu: "ci.TranslationUnit") -> Dict[str, "ci.Cursor"]:
    """Top-level structure definitions by library name (struct tag, or the
    typedef name of an anonymous structure)."""
    found: Dict[str, ci.Cursor] = {}
    for cursor in tu.cursor.get_children():
        if cursor.kind == CK.STRUCT_DECL and cursor.is_definition() and cursor.spelling:
            found.setdefault(cursor.spelling, cursor)
        elif cursor.kind == CK.TYPEDEF_DECL:
            underlying = cursor.underlying_typedef_type.get_canonical()
            decl = underlying.get_declaration()
            if decl.kind == CK.STRUCT_DECL and decl.is_definition():
                found.setdefault(cursor.spelling, decl)
    return found


def relative_header(cursor: "ci.Cursor", include_dir: str) -> str:
    path = os.path.realpath(str(cursor.location.file))
    root = os.path.realpath(include_dir)
    rel = os.path.relpath(path, root)
    if rel.startswith(".."):
        raise GenerationError(f"{cursor.spelling} is declared outside the include directory")
    return rel.replace(os.sep, "/")


# ---------------------------------------------------------------------------
# Model


@dataclass
class Member:
    declarations: List[str]
    definitions: List[Tuple[str, str, str]]  # (return type, name and parameters, body statement)


@dataclass
class Wrapped:
    name: str
    header: Optional[str]
    note: Optional[str]
    members: List[Member]
    skipped: List[Tuple[str, str]]


def qualify(text: str, names: Set[str]) -> str:
    """Qualifies binding type names that a member of the class hides."""
    for name in sorted(names):
        text = re.sub(rf"(?<![\w:]){name}(?=[\s>*&(]|$)", f"ffmpeg::{name}", text)
    return text


def build_struct(ctx: Context, name: str, cursor: Optional["ci.Cursor"], include_dir: str) -> Wrapped:
    if name in ADDRESS_ONLY:
        header = relative_header(cursor, include_dir) if cursor is not None else None
        return Wrapped(name, header, ADDRESS_ONLY[name], [], [])
    if cursor is None:
        raise GenerationError(f"structure {name} has no definition in the headers")

    # In declaration order: hand-written declarations, or a generated accessor.
    items: List["Tuple[str, List[str]] | Tuple[str, Accessor]"] = []
    skipped: List[Tuple[str, str]] = []
    for child in cursor.get_children():
        if child.kind != CK.FIELD_DECL:
            continue
        if child.is_bitfield():
            raise GenerationError(f"{name}.{child.spelling} is a bit-field")
        if (name, child.spelling) in HAND_WRITTEN:
            items.append((child.spelling, HAND_WRITTEN[(name, child.spelling)]))
            continue
        kind = classify(ctx, child.type)
        if isinstance(kind, Skip):
            skipped.append((child.spelling, kind.reason))
        else:
            items.append((child.spelling, kind))

    present = {fname for fname, _ in items}
    for struct, fname in HAND_WRITTEN:
        if struct == name and fname not in present:
            raise GenerationError(f"hand-written field {name}.{fname} is not in the headers")

    # Getter names can hide binding types inside the class (RcOverride of
    # AVCodecContext), so such types are spelled qualified there.
    getters = {upper_camel(fname) for fname, item in items if isinstance(item, Accessor)}
    hidden: Set[str] = set()
    for _, item in items:
        if isinstance(item, Accessor):
            hidden.update(t for t in item.types if t in getters)

    members: List[Member] = []
    for fname, item in items:
        if not isinstance(item, Accessor):
            members.append(Member(list(item), []))
            continue
        getter = upper_camel(fname)
        access = f"ptr_->{fname}"
        ret = qualify(item.ret, hidden)
        decls = [f"{ret} {getter}() const;"]
        defs = [(ret, f"{getter}() const", qualify("return " + item.get.format(f=access) + ";", hidden))]
        if item.set is not None:
            param = qualify(item.param, hidden)
            decls.append(f"void Set{getter}({param} v) const;")
            defs.append(("void", f"Set{getter}({param} v) const", qualify(item.set.format(f=access) + ";", hidden)))
        members.append(Member(decls, defs))

    return Wrapped(name, relative_header(cursor, include_dir), None, members, skipped)


# ---------------------------------------------------------------------------
# Output


def function_lines(head: str, body: str) -> List[str]:
    """A one-statement function on one line when it fits, else on three."""
    line = f"{head} {{ {body} }}"
    if len(line) <= COLUMN_LIMIT:
        return [line]
    return [f"{head} {{", f"  {body}", "}"]


def header_list() -> List[str]:
    return [f'//   {h}' for h in HEADERS]


def render_enums(ctx: Context, include_dir: str) -> str:
    out: List[str] = [
        f"// {GENERATED_NOTE}",
        "//",
        "// The library's enumerations that wrapped fields are declared with, as",
        "// scoped 32-bit types with the library's enumerator names and values",
        "// (signed where the library has a negative value), and the Array element",
        "// kinds over lists of them.",
        "#pragma once",
        "",
        "#include <cstdint>",
        "",
        '#include "ffmpeg/core.h"',
        "",
        "namespace ffmpeg {",
        "",
    ]
    for name in sorted(ctx.enums):
        decl = ctx.enums[name]
        constants = [(c.spelling, c.enum_value) for c in decl.get_children() if c.kind == CK.ENUM_CONSTANT_DECL]
        if not constants:
            raise GenerationError(f"enumeration {name} has no enumerators")
        signed = any(v < 0 for _, v in constants)
        underlying = "int32_t" if signed else "uint32_t"
        lo, hi = (-(2 ** 31), 2 ** 31 - 1) if signed else (0, 2 ** 32 - 1)
        for cname, value in constants:
            if not lo <= value <= hi:
                raise GenerationError(f"{name}::{cname} = {value} does not fit {underlying}")
        out.append(f"// enum {name} ({relative_header(decl, include_dir)})")
        out.append(f"enum class {name} : {underlying} {{")
        out.extend(f"  {cname} = {value}," for cname, value in constants)
        out.append("};")
        out.append("")
    if ctx.enum_arrays:
        out.append("// Array element kinds over lists of 32-bit enumeration values.")
        for name in sorted(ctx.enum_arrays):
            out.extend(function_lines(f"constexpr Array<{name}> To{name}Array(const void* ptr) noexcept",
                                      f"return toEnumArray<{name}>(ptr);"))
        out.append("")
    out.append("}  // namespace ffmpeg")
    return "\n".join(out) + "\n"


def render_structs(ctx: Context, groups: List[Tuple[str, List[Wrapped]]]) -> str:
    everything = [w for _, ws in groups for w in ws]
    out: List[str] = [
        f"// {GENERATED_NOTE}",
        "//",
        "// Handles over the wrapped FFmpeg structures with one getter per field and,",
        "// where the field can be assigned as a whole, one setter, in the library's",
        "// declaration order. An accessor does one read or one write of its field and",
        "// nothing else: it checks nothing, calls nothing and owns nothing. Integers",
        "// widen to the program's 64-bit types (a setter of a 32-bit field keeps the",
        "// low 32 bits); texts come back as CStr views, pointers to wrapped structures",
        "// as handles (absent for NULL), structures and fixed arrays held by value as",
        "// views into the owner (no setter).",
        "//",
        "// Made from:",
        *header_list(),
        "#pragma once",
        "",
        "#include <cstdint>",
        "",
        'extern "C" {',
        *[f"#include <{h}>" for h in HEADERS],
        "}",
        "",
        '#include "ffmpeg/core.h"',
        '#include "ffmpeg/enums.gen.h"',
        '#include "ffmpeg/hooks.h"',
        "",
        "// Deprecated fields keep their accessors while the library still has them.",
        "#pragma GCC diagnostic push",
        '#pragma GCC diagnostic ignored "-Wdeprecated-declarations"',
        "",
        "namespace ffmpeg {",
        "",
    ]
    out.extend(f"class {w.name};" for w in everything)
    out.append("")

    for group, wrapped in groups:
        out.append(f"// {'-' * 75}")
        out.append(f"// {group[:1].upper() + group[1:]}")
        out.append("")
        for w in wrapped:
            origin = f"struct {w.name} ({w.header})" if w.header else f"struct {w.name}"
            out.append(f"// {origin}" + (f": {w.note}." if w.note else ""))
            out.append(f"class {w.name} final : public Handle<::{w.name}> {{")
            out.append(" public:")
            out.append("  using Handle::Handle;")
            if w.members:
                out.append("")
                for m in w.members:
                    out.extend(f"  {d}" for d in m.declarations)
            out.append("};")
            out.append("")

    if ctx.handle_arrays:
        out.append(f"// {'-' * 75}")
        out.append("// Array element kinds over lists of structure pointers: a new handle per")
        out.append("// element, absent for NULL.")
        out.append("")
        for name in [w.name for w in everything if w.name in ctx.handle_arrays]:
            out.extend(function_lines(f"constexpr Array<{name}> To{name}Array(const void* ptr) noexcept",
                                      f"return toHandleArray<{name}>(ptr);"))
        out.append("")

    out.append(f"// {'-' * 75}")
    out.append("// Accessor definitions")
    for w in everything:
        defs = [d for m in w.members for d in m.definitions]
        if not defs:
            continue
        out.append("")
        out.append(f"// {w.name}")
        for ret, signature, body in defs:
            out.extend(function_lines(f"inline {ret} {w.name}::{signature}", body))

    out.extend([
        "",
        "}  // namespace ffmpeg",
        "",
        "#pragma GCC diagnostic pop",
        "",
        "// Definitions of the hand-written field accessors declared above.",
        '#include "ffmpeg/fields.h"',
    ])
    return "\n".join(out) + "\n"


def generate(include_dir: str, verbose: bool) -> Dict[str, str]:
    for h in HEADERS:
        if not os.path.isfile(os.path.join(include_dir, h)):
            raise GenerationError(f"{h} not found under the include directory")
    tu = parse(include_dir)
    structs = struct_definitions(tu)
    ctx = Context(wrapped={n for _, names in WRAPPED for n in names})
    groups: List[Tuple[str, List[Wrapped]]] = []
    for group, names in WRAPPED:
        wrapped = []
        for name in names:
            w = build_struct(ctx, name, structs.get(name), include_dir)
            wrapped.append(w)
            if verbose:
                for fname, reason in w.skipped:
                    sys.stderr.write(f"skipped {name}.{fname}: {reason}\n")
        groups.append((group, wrapped))
    return {
        "enums.gen.h": render_enums(ctx, include_dir),
        "structs.gen.h": render_structs(ctx, groups),
    }


def main(argv: List[str]) -> int:
    parser = argparse.ArgumentParser(description="Generates the binding's field accessors from the FFmpeg headers.")
    parser.add_argument("--include-dir", required=True, help="FFmpeg include directory (holds libavcodec/ ...)")
    parser.add_argument("--out-dir", required=True, help="directory of enums.gen.h and structs.gen.h")
    parser.add_argument("--check", action="store_true", help="compare with the files in --out-dir, write nothing")
    parser.add_argument("--libclang", help="path of the libclang shared library")
    parser.add_argument("--verbose", action="store_true", help="list the fields without generated accessors")
    args = parser.parse_args(argv)

    try:
        load_libclang(args.libclang)
        files = generate(args.include_dir, args.verbose)
    except (GenerationError, ci.LibclangError) as exc:
        sys.stderr.write(f"generate_accessors: {exc}\n")
        return 2

    stale = False
    for name, text in files.items():
        path = os.path.join(args.out_dir, name)
        try:
            with open(path, encoding="utf-8", newline="") as f:
                current: Optional[str] = f.read()
        except FileNotFoundError:
            current = None
        if current == text:
            continue
        if args.check:
            stale = True
            state = "is missing" if current is None else "differs from what the FFmpeg headers give"
            sys.stderr.write(f"generate_accessors: {path} {state}; rerun without --check to update it\n")
            diff = difflib.unified_diff((current or "").splitlines(keepends=True), text.splitlines(keepends=True),
                                        fromfile=f"{name} (committed)", tofile=f"{name} (generated)")
            sys.stdout.writelines(diff)
        else:
            os.makedirs(args.out_dir, exist_ok=True)
            with open(path, "w", encoding="utf-8", newline="\n") as f:
                f.write(text)
    return 1 if stale else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
