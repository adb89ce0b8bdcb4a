# quillon as Elixir code calls it: options as keyword lists (flags as bare atoms in them),
# maps with atom keys written as strings.
defmodule QMix.QuillonTest do
  use ExUnit.Case, async: true

  @current [dialect: :current, max_depth: 10]

  test "a map with atom keys round-trips with keyword options" do
    map = %{name: "quillon", tags: ["msgpack", "elixir"], size: 3, ratio: 0.5, none: nil}
    bin = :quillon.pack(map, [:atoms_as_strings | @current])
    assert is_binary(bin)

    assert {:ok, back} = :quillon.unpack(bin, [:return_maps | @current])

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
    bin = :quillon.pack(deep, dialect: :current, max_depth: 11)
    assert {:error, :malformed} = :quillon.unpack(bin, @current)
    assert {:ok, ^deep} = :quillon.unpack(bin, dialect: :current, max_depth: 11)
  end

  test "an unknown option raises ArgumentError" do
    assert_raise ArgumentError, fn -> :quillon.pack(1, dialect: :newest) end
    assert_raise ArgumentError, fn -> :quillon.unpack(<<1>>, bogus: true) end
  end

  test "the original functions answer as in Erlang" do
    bin = :quillon.pack([1, "two", {[{nil, 3.5}]}])
    assert {[1, "two", {[{nil, 3.5}]}], "rest"} = :quillon.unpack_stream(bin <> "rest")
  end
end
