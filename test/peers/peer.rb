#!/usr/bin/ruby
# MessagePack peer for quillon's tests, on Debian's ruby-msgpack. Same protocol as peer.py:
#
#   peer.rb emit        one line per case: NAME HEX WANT (WANT is a description, or
#                       `badarg` for bytes in the newer dialect: bin, str 8, ext)
#   peer.rb check FILE  reads NAME HEX lines, prints NAME DESC HEX2 (HEX2: this peer's own
#                       encoding of what it decoded, in the older raw-string dialect)
#
# Descriptions: nil, true, false; i<decimal>; f<16 hex digits of the double>; r<hex>;
# [a,b,...]; {k=v,...} with pairs in stream order.

require 'msgpack'

def desc(o)
  case o
  when nil then 'nil'
  when true then 'true'
  when false then 'false'
  when Integer then "i#{o}"
  when Float then 'f' + [o].pack('G').unpack1('H*')
  when String then 'r' + o.unpack1('H*')
  when Array then '[' + o.map { |x| desc(x) }.join(',') + ']'
  when Hash then '{' + o.map { |k, v| "#{desc(k)}=#{desc(v)}" }.join(',') + '}'
  else raise TypeError, o.class.name
  end
end

# The older raw-string dialect: every string is a raw, whatever its encoding.
def old(o)
  pk = MessagePack::Packer.new(compatibility_mode: true)
  pk.write(o)
  pk.to_s
end

def single(x)
  pk = MessagePack::Packer.new(compatibility_mode: true)
  pk.write_float32(x)
  pk.to_s
end

def widened(x)
  [x].pack('g').unpack1('g')
end

def nest(n, inner)
  n.times { inner = [inner] }
  inner
end

INTS = [0, 1, 5, 31, 32, 127, 128, 200, 255, 256, 1000, 65535, 65536, 2**31 - 1, 2**31,
        2**32 - 1, 2**32, 2**53 + 1, 2**63 - 1, 2**63, 2**64 - 1,
        -1, -5, -31, -32, -33, -100, -127, -128, -129, -1000, -32767, -32768, -32769,
        -2**31 + 1, -2**31, -2**31 - 1, -2**53 - 1, -2**63 + 1, -2**63].freeze

DOUBLES = [0.0, -0.0, 1.0, -1.5, 0.1, 3.141592653589793, 1e300, -1e-300,
           1.7976931348623157e308, 5e-324, 2.2250738585072014e-308, 123456789.125].freeze

SINGLES = [0.0, -0.0, 1.5, -0.25, 0.1, 3.4028234663852886e38, 1.1754943508222875e-38,
           1.401298464324817e-45, 16777216.0, -123.456].freeze

ALL_BYTES = (0..255).to_a.pack('C*').freeze

def cases
  out = []
  INTS.each { |i| out << ["int_#{i}", old(i), desc(i)] }
  DOUBLES.each { |x| out << ["double_#{x}", old(x), desc(x)] }
  SINGLES.each { |x| out << ["single_#{x}", single(x), desc(widened(x))] }
  [0, 1, 31, 32, 255, 256, 65535, 65536, 70000].each do |n|
    b = (ALL_BYTES * (n / 256 + 1))[0, n]
    out << ["raw_#{n}", old(b), desc(b)]
  end
  text = "h\u00e9llo \u2603"
  out << ['text', old(text), desc(text)]
  [0, 1, 15, 16, 65535, 65536].each do |n|
    a = (0...n).map { |i| i % 200 - 100 }
    out << ["array_#{n}", old(a), desc(a)]
  end
  [0, 1, 15, 16, 65535, 65536].each do |n|
    m = (0...n).to_h { |i| [i, (i % 3).zero?] }
    out << ["map_#{n}", old(m), desc(m)]
  end
  mixed = { 'list' => [1, -2, 3.5, nil, true, 'x'], 'map' => { 'k' => { 'k2' => [] } },
            7 => {}, [1, 2] => { [] => nil } }
  out << ['mixed', old(mixed), desc(mixed)]
  out << ['nest_32', old(nest(32, 1)), desc(nest(32, 1))]
  out << ['nest_32_map', old(nest(30, { 'k' => [1, 2] })), desc(nest(30, { 'k' => [1, 2] }))]
  out << ['nest_31_empty', old(nest(31, {})), desc(nest(31, {}))]
  # the newer dialect, which quillon refuses
  out << ['nest_33', old(nest(33, 1)), 'badarg']
  out << ['nest_33_map', old(nest(31, { 'k' => [1, 2] })), 'badarg']
  out << ['nest_32_empty', old(nest(32, [])), 'badarg']
  [['bin8', 'x'.b], ['bin16', ('x' * 256).b], ['bin32', ('x' * 65536).b],
   ['str8', 's' * 40]].each do |name, v|
    out << [name, MessagePack.pack(v), 'badarg']
    out << ["#{name}_in_array", MessagePack.pack([1, 2, v]), 'badarg']
    out << ["#{name}_as_key", MessagePack.pack({ v => 1 }), 'badarg']
  end
  [[1, 'fixext1'], [2, 'fixext2'], [4, 'fixext4'], [8, 'fixext8'], [16, 'fixext16'],
   [3, 'ext8'], [256, 'ext16'], [65536, 'ext32']].each do |n, name|
    e = MessagePack::ExtensionValue.new(5, 'e' * n)
    out << [name, MessagePack.pack(e), 'badarg']
    out << ["#{name}_as_value", MessagePack.pack({ 1 => e }), 'badarg']
  end
  out
end

case ARGV
in ['emit']
  cases.each { |name, data, want| puts "#{name} #{data.unpack1('H*')} #{want}" }
in ['check', path]
  File.foreach(path) do |line|
    name, hex = line.split
    o = MessagePack.unpack([hex].pack('H*'))
    puts "#{name} #{desc(o)} #{old(o).unpack1('H*')}"
  end
else
  abort 'usage: peer.rb emit | peer.rb check FILE'
end
