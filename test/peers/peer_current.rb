#!/usr/bin/ruby
# MessagePack peer for quillon's tests in today's format, on Debian's ruby-msgpack with its
# default settings. Same protocol and descriptions as peer_current.py:
#
#   peer_current.rb write              NAME HEX DESC lines
#   peer_current.rb read MODE [FILE]   NAME HEX lines in, NAME DESC (or NAME !Error) out;
#                                      MODE default: MessagePack.unpack(b), which refuses
#                                      every ext (no type is registered by default); MODE ext:
#                                      MessagePack.unpack(b, allow_unknown_ext: true), every ext
#                                      (timestamps too) as its type and bytes
#
# A UTF-8 String is written as str and a binary (ASCII-8BIT) one as bin, and read back so.
# Timestamps are written through the library's MessagePack::Timestamp.to_msgpack_ext; float
# 32 through Packer#write_float32.

require 'msgpack'

Single = Struct.new(:value)

def hex(s) = s.unpack1('H*')

def desc(o)
  case o
  when nil then 'nil'
  when true then 'true'
  when false then 'false'
  when Integer then "i#{o}"
  when Float then "f#{hex([o].pack('G'))}"
  when Single then desc([o.value].pack('g').unpack1('g'))
  when String then (o.encoding == Encoding::BINARY ? 'b' : 's') + hex(o)
  when MessagePack::Timestamp then "t#{o.sec}:#{o.nsec}"
  when MessagePack::ExtensionValue then "x#{o.type}:#{hex(o.payload)}"
  when Array then "[#{o.map { |x| desc(x) }.join(',')}]"
  when Hash then "{#{o.map { |k, v| "#{desc(k)}=#{desc(v)}" }.join(',')}}"
  else raise TypeError, o.class.name
  end
end

# The value as the default packer takes it: timestamps become their ext.
def wire(o)
  case o
  when MessagePack::Timestamp
    MessagePack::ExtensionValue.new(-1, MessagePack::Timestamp.to_msgpack_ext(o.sec, o.nsec))
  when Array then o.map { |x| wire(x) }
  when Hash then o.to_h { |k, v| [wire(k), wire(v)] }
  else o
  end
end

def pack(o)
  return MessagePack.pack(wire(o)) unless o.is_a?(Single)

  pk = MessagePack::Packer.new
  pk.write_float32(o.value)
  pk.to_s
end

def text(n) = ('abcdefghijklmnopqrstuvwxyz0123456789' * (n / 36 + 1))[0, n]
def raw(n) = ((0..255).to_a.pack('C*') * (n / 256 + 1))[0, n]
def nest(n, inner) = (1..n).reduce(inner) { |x, _| [x] }
def ts(sec, nsec) = MessagePack::Timestamp.new(sec, nsec)

INTS = [0, 1, 127, 128, 255, 256, 65535, 65536, 2**32 - 1, 2**32, 2**53 + 1, 2**63 - 1,
        2**63, 2**64 - 1, -1, -32, -33, -128, -129, -32768, -32769, -2**31, -2**31 - 1,
        -2**53 - 1, -2**63].freeze
FLOATS = [0.0, -0.0, 1.0, -1.5, 0.1, 1e300, -1e-300, 1.7976931348623157e308, 5e-324].freeze
SINGLES = [0.0, -0.0, 1.5, 0.1, 3.4028234663852886e38, 1.401298464324817e-45, -123.456].freeze
EXTS = [[1, 1], [-2, 2], [3, 4], [-128, 8], [127, 16], [0, 0], [6, 3], [-7, 255], [7, 256],
        [8, 65535], [9, 65536]].freeze
TIMESTAMPS = [[0, 0], [2**32 - 1, 0], [2**32, 0], [1, 1], [1_700_000_000, 123_456_789],
              [2**34 - 1, 999_999_999], [2**34, 0], [-1, 0], [-1, 999_999_999],
              [-2**63, 0], [2**63 - 1, 999_999_999]].freeze

CASES =
  [['nil', nil], ['true', true], ['false', false]] +
  INTS.map { |i| ["int_#{i}", i] } +
  FLOATS.map { |x| ["float_#{x}", x] } +
  SINGLES.map { |x| ["float32_#{x}", Single.new(x)] } +
  [0, 31, 32, 255, 256, 65535, 65536].map { |n| ["str_#{n}", text(n)] } +
  [['str_text', "h\u00e9llo \u2603 \u{1f600} \u0000 \u{10ffff}"]] +
  [0, 1, 255, 256, 65535, 65536].map { |n| ["bin_#{n}", raw(n)] } +
  [['bin_text', 'looks like text'.b]] +
  EXTS.map { |t, n| ["ext_#{t}_#{n}", MessagePack::ExtensionValue.new(t, raw(n))] } +
  TIMESTAMPS.map { |s, ns| ["timestamp_#{s}_#{ns}", ts(s, ns)] } +
  [['map_empty', {}],
   ['map_str_keys', { 'b' => 1, 'a' => [true, nil], "\u00e9" => 'x', '' => "\0".b }],
   ['map_int_keys', { 3 => 'three', -1 => 'minus one', 2**40 => 0.5, 0 => {} }],
   ['map_other_keys', { nil => 1, [1, 2] => 2, { 'k' => 3 } => 4, 1.5 => 5, 'x'.b => 6 }],
   ['map_16', (0...16).to_h { |i| [text(i + 1), i] }],
   ['map_65536', (0...65536).to_h { |i| [i, (i % 3).zero?] }],
   ['array_0', []], ['array_15', (0...15).to_a], ['array_16', (0...16).to_a],
   ['array_65536', (0...65536).map { |i| i % 200 - 100 }],
   ['nested', { 'list' => [1, -2.5, nil, 'x', 'y'.b, [[], {}], { 'k' => { 'k2' => [3] } }],
                'ext' => [MessagePack::ExtensionValue.new(1, 'abc'.b), ts(5, 6)],
                7 => { 8 => [9] } }],
   ['nest_32', nest(32, 'deep')]]

def read(mode, lines)
  lines.each do |line|
    name, hex = line.split
    begin
      bytes = [hex].pack('H*')
      o = mode == 'ext' ? MessagePack.unpack(bytes, allow_unknown_ext: true) : MessagePack.unpack(bytes)
      puts "#{name} #{desc(o)}"
    rescue StandardError => e # the decoder's refusal is the answer
      puts "#{name} !#{e.class.name.split('::').last}"
    end
  end
end

case ARGV
in ['write']
  CASES.each { |name, value| puts "#{name} #{hex(pack(value))} #{desc(value)}" }
in ['read', 'default' | 'ext' => mode]
  read(mode, $stdin)
in ['read', 'default' | 'ext' => mode, path]
  File.open(path) { |f| read(mode, f) }
else
  abort 'usage: peer_current.rb write | peer_current.rb read default|ext [FILE]'
end
