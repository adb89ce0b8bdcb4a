defmodule QMix do
  @moduledoc "Nothing of its own: the project is here to depend on quillon."
end
