# quillon as Elixir code calls it: options as keyword lists (flags as `flag: true`, or as bare
# atoms in them), maps with atom keys written as strings.
defmodule QMix.QuillonTest do
  use ExUnit.Case, async: true

  @current [max_depth: 10]

  test "a map with atom keys round-trips with keyword options" do
    map = %{name: "quillon", tags: ["msgpack", "elixir"], size: 3, ratio: 0.5, none: nil}
    bin = :quillon.pack(map, [atoms_as_strings: true] ++ @current)
    assert is_binary(bin)

    assert {:ok, back} = :quillon.unpack(bin, [return_maps: true] ++ @current)

    assert back == %{
             "name" => "quillon",
             "tags" => ["msgpack", "elixir"],
             "size" => 3,
             "ratio" => 0.5,
             "none" => nil
           }
  end

  test "the same options serve both directions, and every value of unpack_all" do
    opts = [:atoms_as_strings, :return_maps, :tag_bin, :timestamps, binaries: :auto] ++ @current
    values = [%{"raw" => {:bin, <<0, 255>>}}, {:timestamp, 1_700_000_000, 5}, [1, [2, [3]]]]
    bin = values |> Enum.map(&:quillon.pack(&1, opts)) |> IO.iodata_to_binary()
    assert {:ok, ^values, ""} = :quillon.unpack_all(bin, opts)
  end

  test "max_depth from the keyword list bounds both directions" do
    deep = Enum.reduce(1..11, 0, fn _, acc -> [acc] end)
    assert {:error, {:too_deep, _}} = :quillon.pack(deep, @current)
    bin = :quillon.pack(deep, max_depth: 11)
    assert {:error, :malformed} = :quillon.unpack(bin, @current)
    assert {:ok, ^deep} = :quillon.unpack(bin, max_depth: 11)
  end

  test "a bad option raises ArgumentError naming the option and what it wants" do
    assert_raise ArgumentError, ~r/option \{dialect,newest\}: dialect wants raw or current/, fn ->
      :quillon.pack(1, dialect: :newest)
    end

    assert_raise ArgumentError, ~r/unknown option \{bogus,true\}/, fn ->
      :quillon.unpack(<<1>>, bogus: true)
    end

    assert_raise ArgumentError, ~r/return_maps wants true or false/, fn ->
      :quillon.unpack(<<1>>, return_maps: :yes)
    end
  end

  test "today's MessagePack by default: what other languages write" do
    # {"s": "x" * 40, "b": b"\x00\xff"} as Python's msgpack.packb writes it
    bin = <<0x82, 0xA1, "s", 0xD9, 40, String.duplicate("x", 40)::binary, 0xA1, "b", 0xC4, 2, 0, 255>>
    assert {:ok, %{"s" => s, "b" => <<0, 255>>}} = :quillon.unpack(bin, return_maps: true)
    assert s == String.duplicate("x", 40)
    assert {:error, :malformed} = :quillon.unpack(bin, dialect: :raw)
  end

  test "the original functions answer as in Erlang" do
    bin = :quillon.pack([1, "two", {[{nil, 3.5}]}])
    assert {[1, "two", {[{nil, 3.5}]}], "rest"} = :quillon.unpack_stream(bin <> "rest")
  end
end
