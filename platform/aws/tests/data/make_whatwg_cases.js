// Regenerates whatwg_url_cases.inc with Node's URL (the reference reading):
//   node platform/aws/tests/data/make_whatwg_cases.js > platform/aws/tests/data/whatwg_url_cases.inc
const inputs = [
  "http://localhost:8000", "http://localhost.:8000", "http://LOCALHOST/", "HTTP://LocalHost:80/a",
  "http://127.0.0.1:8000", "http://127.1:8000", "http://0x7f.1:8000", "http://0177.0.0.1/", "http://2130706433/",
  "http://127.0.0.2:9", "http://127.255.255.255", "http://0x7f000001", "http://127.0.0.1.", "http://127.1.2.3.4",
  "http://256.0.0.1", "http://1.256", "http://0x100000000", "http://09.1", "http://0x", "http://1..2",
  "http://[::1]:8000", "http://[0:0:0:0:0:0:0:1]/", "http://[::ffff:127.0.0.1]/", "http://[1:0:0:2:0:0:0:3]",
  "http://[2001:db8::]", "http://[::]", "http://[1::2::3]", "http://[::1", "http://[::127.0.0.01]",
  "http://192.168.1.5:8000", "http://localhost.localdomain", "https://dynamodb.eu-west-1.amazonaws.com",
  "https://Example.COM:443/a/../b/./c?x=1&y=%20 z", "https://example.com:8443/path?q#", "http://127.0.0.1:8000#",
  "http://127.0.0.1:8000#frag", "http://u@127.0.0.1:8000", "http://u:p@127.0.0.1", "http://:p@host", "http://@host",
  "ftp://example.com", "http://", "http:example.com", "http:\\\\example.com\\a\\b", "http://exa mple.com",
  "http://example.com:65536", "http://example.com:", "http://example.com:8a", "http://ex%41mple.com/%7e",
  "http://ex%2fmple.com", "http://example.com/a b/\"c\"/{d}", "http://example.com/%2e%2E/x/%2e", "https://xn--nxasmq6b.com",
  "http://example.com/?a'b", "mailto:x", "//example.com", "http://127.0.0.1:0", "http://[::1]:80",
];
const esc = (s) => JSON.stringify(s).replace(/\\u([0-9a-fA-F]{4})/g, (m) => m);
for (const input of inputs) {
  let u = null;
  try { u = new URL(input); } catch (e) { u = null; }
  const ok = u !== null && (u.protocol === "http:" || u.protocol === "https:");
  if (!ok) { console.log(`{${esc(input)}, false, "", false, false},`); continue; }
  const credentials = u.username !== "" || u.password !== "";
  const fragment = input.includes("#");
  console.log(`{${esc(input)}, true, ${esc(u.href)}, ${credentials}, ${fragment}},`);
}
