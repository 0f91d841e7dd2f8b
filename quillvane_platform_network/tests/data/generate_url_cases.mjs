// Generates url_cases.jsonl: one JSON array per line, [base or null, input, href or null],
// where href is what a WHATWG URL implementation gives when the result is an http URL, and
// null when parsing fails or gives another scheme. Run with Node.js:
//   node generate_url_cases.mjs > url_cases.jsonl
// The checked-in table is the reference of the URL parser's tests; Node is not needed to
// run them.

const schemes = ["http", "HTTP", "hTtP", "https", "ftp", "file", "ws", "foo", "http+x", "javascript", "ht tp", "1http"];
const separators = ["//", "/", "", "\\\\", "/\\", "\\/", "///", "\\", "////", " //", "//\t"];
const userinfos = ["", "user@", "user:pass@", ":@", "@", "u@v@", "us%65r@", "user:@", ":pass@", "a b@", "[x]@",
  "u:p:q@", "ü:ß@", "u;=@", "a%40b@"];
const hosts = [
  "example.com", "EXAMPLE.com", "Example.COM.", "192.168.1.1", "0xC0.0250.1.1", "3232235777", "0x7f.1", "1.2.3",
  "1.2.3.4.", "1.2.3.4..", "256.0.0.1", "1.2.3.256", "1.2.3.4.5", "0x", "09.1.1.1", "1.09", "0x100000000",
  "4294967295", "4294967296", "0.0.0.0", "00000000000000000000000000001", "0x0.0x0.0x0.0x1", "1.0x", "foo.0x",
  "foo.09", "foo.1", "1.2.3.09", "1.2.0x1.", "0X7F.000.00.1", "127.1", "999999999999",
  "[::1]", "[0:0:0:0:0:0:0:1]", "[::ffff:192.168.0.1]", "[2001:db8::1]", "[2001:DB8:0:0:1:0:0:1]",
  "[1:2:3:4:5:6:7:8]", "[1:2:3:4:5:6:7:8:9]", "[::1.2.3.4]", "[1::2::3]", "[:1]", "[fe80::1%25eth0]",
  "[1:0:0:2:0:0:0:3]", "[0:0:1:0:0:1:0:0]", "[::]", "[1:2:3:4:5:6:1.2.3.4]", "[1:2:3:4:5:6:7:1.2.3.4]",
  "[::1.2.3]", "[::01.2.3.4]", "[::1.2.3.256]", "[12345::]", "[::1", "::1]", "[ ::1]", "[::1]x",
  "bücher.de", "BÜCHER.de", "xn--bcher-kva.de", "XN--BCHER-KVA.de", "faß.de", "ＥＸＡＭＰＬＥ.com", "exa mple.com",
  "exa%20mple.com", "ex%41mple.com", "ex%2eample.com", "a..b", ".", "..", "a_b.com", "a*b.com", "ab--cd.com",
  "-a.com", "xn--zz.com", "例え.テスト", "a。b", "a．b", "%zz", "ex%ample", "a<b", "a^b", "a|b", "a%7Cb",
  "example.com.", "\u00ad", "\u200bexample.com", "a\u0000b", "ex\tample.com", "a\u007fb", "ß.com", "ﬀ.com",
  "%C3%BC.com", "%FF.com", "%E2%80%8B", "1.2.3.4%2e", "x.0.1", "0.0.0.0.", "a:b", "a'b.com", "a\"b.com",
  "a`b.com", "a{b}.com", "a~b.com", "a!b$c&d.com", "a(b)c.com", "a+b,c;d=e.com",
  "☃.net", "xn--n3h.net", "٢.com", "a\u200db.com", "xn--ls8h.la", "💩.la", "ab--c.ü.com", "-ü.com", "ü-.com",
  "\u0301a.com", "ü" + "a".repeat(70) + ".com", "a⒈com", "\ufeffexample.com", "%EF%BB%BFexample.com", "ü.xn--zz",
  "xn--bcher-kva.xn--bcher-kva", "Ⅻ.com", "١٢٣.com", "عربي.com", "a.עברית", "xn--ab--c.com", "ü..com", "ü.",
  "ü_x.com", "ü*x.com", "ü%41.com", "%C3%9C.com",
];
const ports = ["", ":", ":80", ":080", ":8080", ":65535", ":65536", ":0", ":-1", ":1a", ":99999999999999999", ":00080",
  ": 81", ":81 "];
const paths = ["", "/", "/a/b", "/a/./b", "/a/../b", "/../..", "/a/%2e/b", "/a/%2E%2e/b", "/a/.%2E", "\\a\\b",
  "/a b", "/a\"b<>`{}^|", "/ü", "/%41", "/a/..", "/a/.", "/.//", "//a", "/a\\..\\b", "/%zz", "/a'b", "/a;b=c",
  "/a:b@c", "/a%2fb", "/.%2e/x", "/%2e%2E", "/a/b/../../..", "/a\u0001b", "/a\u00a0b", "/[]"];
const queries = ["", "?", "?a=b", "?a b", "?'\"<>", "?ü", "?a`{}", "?a?b", "?%zz", "?a\\b", "?^|"];
const fragments = ["", "#", "#f", "#a b", "#`<>\"", "#ü", "#a#b", "#{}"];

const bases = [null, "http://example.com/a/b/c?q#f", "http://user:pw@[::1]:8080/dir/file", "http://10.0.0.1/",
  "http://host/a/b/"];
const relatives = ["", "g", "./g", "g/", "/g", "//g", "?y", "g?y", "#s", "g#s", ";x", ".", "./", "..", "../",
  "../g", "../..", "../../g", "../../../g", "/./g", "/../g", "g.", ".g", "g..", "..g", "./../g", "g;x=1/../y",
  "\\g", "\\\\g", "http:g", "http:/g", "http://g", "HTTP:g", "https:g", "ftp://g", " g ", "g\tx", "//user@g:81/p",
  "//[::1]", "//:81", "//@g", "?", "#", "/\\g", "\\/g", "http:", "http:?q", "http:#f", "javascript:alert(1)",
  "mailto:x@y", "g:h", "ctl/IPConn", "/ctl/IPConn", "http://192.168.1.1:5000/ctl/IPConn", "ctl?x=1", "%2e%2e/g",
  "/%2e/g", "g/%2E%2E", "http:\\\\g", "http:\\g", "http:////g", "///g", "http:/\\/g", "ü", "//ü.com/", "// g"];

const cases = [];
const seen = new Set();
function add(base, input) {
  const key = JSON.stringify([base, input]);
  if (seen.has(key)) return;
  seen.add(key);
  let href = null;
  try {
    const url = base === null ? new URL(input) : new URL(input, base);
    if (url.protocol === "http:") href = url.href;
  } catch (e) {
    href = null;
  }
  cases.push([base, input, href]);
}

const baseline = { scheme: "http", sep: "//", user: "", host: "example.com", port: "", path: "/p", query: "", fragment: "" };
function build(parts) {
  return `${parts.scheme}:${parts.sep}${parts.user}${parts.host}${parts.port}${parts.path}${parts.query}${parts.fragment}`;
}
const dimensions = { scheme: schemes, sep: separators, user: userinfos, host: hosts, port: ports, path: paths,
  query: queries, fragment: fragments };
for (const [name, values] of Object.entries(dimensions)) {
  for (const value of values) add(null, build({ ...baseline, [name]: value }));
}
// Every host with every port shape, and with an empty path.
for (const host of hosts) {
  for (const port of [":5000", ":80", ":", ":x"]) add(null, build({ ...baseline, host, port }));
  add(null, build({ ...baseline, host, path: "" }));
}
for (const base of bases) {
  for (const input of relatives) add(base, input);
}
// Seeded random combinations of all dimensions.
let seed = 0x2545f491;
function next(n) {
  seed ^= seed << 13; seed >>>= 0;
  seed ^= seed >>> 17;
  seed ^= seed << 5; seed >>>= 0;
  return seed % n;
}
const names = Object.keys(dimensions);
for (let i = 0; i < 800; i++) {
  const parts = {};
  for (const name of names) {
    const values = dimensions[name];
    parts[name] = next(3) === 0 ? values[next(values.length)] : baseline[name];
  }
  add(null, build(parts));
  add(bases[1 + next(bases.length - 1)], `${parts.user ? "//" + parts.user + parts.host : ""}${parts.path}${parts.query}${parts.fragment}`);
}
for (const entry of cases) process.stdout.write(JSON.stringify(entry) + "\n");
